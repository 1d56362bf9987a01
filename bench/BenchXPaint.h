#pragma once
// An X client that keeps changing the screen of a display (for the companion benchmark).
// Xlib stays in BenchXPaint.cpp: its macros clash with Qt.
#include <atomic>
#include <string>

// Paints moving coloured bands and noise blocks onto the root window until stop is set;
// returns the number of paint rounds.
long PaintUntil(const std::string& display, int width, int height, const std::atomic<bool>& stop);
