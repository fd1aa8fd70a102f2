// The settings file as the console command "--delete-config" sees it.
#pragma once

namespace ui {

// Deletes the saved settings file (the same file the window uses); whatever
// happens to it is not reported.
void DeleteConfig();

}  // namespace ui
