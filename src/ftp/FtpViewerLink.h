#pragma once
// The viewer's file-transfer side: one engine per session and the window on it.

// Installs the factory through which viewers make their file-transfer side.
void installFileTransferWindow();
