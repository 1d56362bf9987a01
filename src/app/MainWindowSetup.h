#pragma once
// Puts the main window and the settings window into the application's start.
void installMainWindow();
