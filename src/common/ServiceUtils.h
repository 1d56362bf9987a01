#pragma once
// Background-service queries and version numbers of program files.
#include <QString>

// Windows service states; 4 = running. 0 when the service manager or the service cannot be
// opened or queried. Elsewhere the systemd unit of that name on this machine is asked and its
// state mapped onto these numbers (a machine name gives 0).
int serviceState(const QString& machine, const QString& serviceName);
// The service's configured executable path; empty on failure.
QString serviceBinaryPath(const QString& machine, const QString& serviceName);

struct FileVersion {
    int major = 0;
    int minor = 0;
    int release = 0;
    int build = 0;
};
// From the file's version resource, all 0 without one; an empty name means this program.
FileVersion getFileVersion(const QString& file);
