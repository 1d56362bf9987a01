/*
 * Keeps the set of numbers held at the directory and a list of guarded pointers to viewer windows.
 * releaseNumber sends ID_DEL only for a number still held and then drops it, so a repeated release
 * sends nothing. freeViewers prunes windows already destroyed elsewhere.
 */
#include "directory/SessionList.h"

#include <algorithm>

#include "directory/DirectoryLink.h"
#include "directory/IdFlowRules.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

void SessionList::releaseNumber(const std::string& number) {
    auto it = numbers_.find(number);
    if (number.empty() || it == numbers_.end()) return;
    numbers_.erase(it);
    link_->send(idDelLine(number), true);
}

void SessionList::addViewer(ViewerWindow* viewer) {
    viewers_.emplace_back(viewer);
}

void SessionList::forgetViewer(ViewerWindow* viewer) {
    viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), QPointer<ViewerWindow>(viewer)),
                   viewers_.end());
}

void SessionList::freeViewers(bool all) {
    // Walks backwards so that erasing index i leaves the lower, unvisited indices in place.
    for (int i = static_cast<int>(viewers_.size()) - 1; i >= 0; i--) {
        QPointer<ViewerWindow> v = viewers_[i];
        // A null pointer means the window was destroyed elsewhere, so its entry is only dropped.
        if (!v) {
            viewers_.erase(viewers_.begin() + i);
            continue;
        }
        if (!all && !v->readyToFree) continue;
        viewers_.erase(viewers_.begin() + i);
        // A tick may run inside a wait that pumps events: free the window from the loop.
        if (all)
            delete v.data();
        else
            v->deleteLater();
    }
}
