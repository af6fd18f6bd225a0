// Upkeep of the web UI archive "webui.zip" in the configuration directory.
// The application (configuration mode), the engine's start and the UI's
// upgrade command all ask for the archive; only one download runs at a time
// and a request made while one runs joins it.
#pragma once

#include <cstdint>
#include <functional>

// Starts a download of the archive from UserConfig::serverHost (or joins the
// one running). `done` runs on the I/O thread once the download has ended;
// its argument is true when a new, valid archive replaced the old file. On a
// failed download the old file stays as it was.
void RequestWebUiArchive(std::function<void(bool downloaded)> done);

// True when "webui.zip" in the configuration directory is a valid archive.
bool WebUiArchiveValid();

// Version of the installed archive (X.Y as X*65536+Y, from "js/zuvUI.js"),
// 0 when there is no valid archive.
uint32_t InstalledWebUiVersion();
