// The window's Cache card: with the setting ticked, Scan first images the card with the read strategy
// into a folder the user picks (checked for room, never on the card), with its mapfile beside it, and
// the scan and every later save read the image, so the card is read once and its bad areas never again.
#include <QCheckBox>
#include <QFileInfo>

#include "engine/scan/card_cache.h"
#include "engine/scan/drive_change.h"
#include "platform/posix_volume.h"
#include "platform/source_guard.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"

namespace quarrix::ui {

bool MainWindow::cacheCardFirst() {
    if (!settings_->ChkCache->isChecked() || !s_.driveHandle.valid()) return true;
    if (shownDrive_ < 0 || shownDrive_ >= static_cast<int>(drives_.size())) return true;
    // Already the image of the card.
    if (!cachedImage_.empty() && s_.driveHandle.volume()->describe() == cachedImage_) return true;
    const QString folder = askFolder();
    if (folder.isEmpty()) return false;
    const DriveEntry& d = drives_[static_cast<std::size_t>(shownDrive_)];
    const std::string base = "quarrix-cache-" + QFileInfo(d.path).completeBaseName().toStdString() +
                             (d.partition > 0 ? "-p" + std::to_string(d.partition) : "");
    const platform::SourceGuard guard(d.path.toStdString());
    actionCancelled_ = false;
    actionRunning_ = true;
    updateActions();
    const CardCache c = cacheCard(s_.driveHandle, folder.toStdString(), base, &guard, "quarrix (Cache card)",
                                  [this](std::uint64_t done, std::uint64_t total) {
                                      pbUpdate(static_cast<std::int64_t>(done >> 20),
                                               static_cast<std::int64_t>(total >> 20), "Caching card");
                                      host_.processEvents();
                                  });
    actionRunning_ = false;
    updateActions();
    host_.clearProgress();
    if (!c.ok) {
        if (!actionCancelled_) showMessage(QString::fromStdString(c.why), Icon::Exclamation);
        // The card is read again from the start: what the stop left unread is not to stay so.
        s_.driveHandle.resumeReads();
        return false;
    }
    std::string error;
    std::unique_ptr<platform::PosixVolume> image = platform::PosixVolume::open(c.imagePath, error);
    if (!image) {
        showMessage(QString::fromStdString(error), Icon::Exclamation);
        return false;
    }
    s_.driveHandle.markUnfinishedOnAttach(c.unfinished);
    loadVolume(engine_, std::move(image), c.imagePath);
    cachedImage_ = c.imagePath;
    showMessage(QString::fromStdString("The card is cached in " + c.imagePath +
                                       ", its unreadable areas listed in " + c.mapfilePath +
                                       ". The scan and the saves read the image; open it with Open "
                                       "image to scan it again without the card."),
                Icon::Information);
    return true;
}

}  // namespace quarrix::ui
