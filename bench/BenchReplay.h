#pragma once
// The server side of a lock-step replay on a connected socket: blocking reads and writes, the
// RFB handshake without security, and the client's messages read one by one.
#include <cstddef>

#include "BenchStreams.h"

bool ReadAll(int fd, void* p, size_t n);  // false on close, error or a minute without data
bool WriteAll(int fd, const void* p, size_t n);
bool SkipBytes(int fd, size_t n);

// Version 3.8, security "none", ServerInit for the recording's size (32 bpp, depth 24).
bool ServeHandshake(int fd, const Recording& rec);

// Reads one client message whole; returns its type (3 is FramebufferUpdateRequest), or -1 when
// the client left or sent a type this server does not know.
int ReadClientMessage(int fd);
