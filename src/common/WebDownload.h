#pragma once
// Fetches one file over HTTP, through the user's proxy when one is configured.
#include <QString>

// Downloads base + file into folder + file (folder ends with a separator; base may omit the
// "http://"). The data goes to folder + file + ".processing" first and is renamed when complete.
// The system proxy is tried first, then a direct connection. Returns whether a fetch succeeded;
// an empty download leaves no file behind. Blocks the calling thread (user input held back).
bool webDownload(const QString& file, const QString& base, const QString& folder);
