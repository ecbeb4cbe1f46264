#include "ui/folder_picker.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>

namespace quarrix::ui {

FolderPicker::FolderPicker(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSaveAs");
    setWindowTitle("Recover To...");
    setModal(true);
    auto* v = new QVBoxLayout(this);
    auto* Label1 = new QLabel("Select a directory where recovered files will be saved", this);
    auto* Label2 = new QLabel("Do NOT save files to the drive you are recovering JPEGs from!", this);
    Label2->setStyleSheet("color: #d00000;");
    v->addWidget(Label1);
    v->addWidget(Label2);

    drvSaveAs = new QComboBox(this);
    drvSaveAs->setObjectName("drvSaveAs");
    v->addWidget(drvSaveAs);

    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    model_->setRootPath(QDir::rootPath());
    dirSaveAs = new QTreeView(this);
    dirSaveAs->setObjectName("dirSaveAs");
    dirSaveAs->setModel(model_);
    for (int c = 1; c < model_->columnCount(); ++c) dirSaveAs->hideColumn(c);
    dirSaveAs->header()->hide();
    dirSaveAs->setSortingEnabled(true);
    dirSaveAs->sortByColumn(0, Qt::AscendingOrder);
    dirSaveAs->setMinimumSize(340, 280);
    v->addWidget(dirSaveAs, 1);

    cmdOK = new QPushButton("OK", this);
    cmdOK->setObjectName("cmdOK");
    cmdOK->setDefault(true);  // answers Enter
    cmdCancel = new QPushButton("Cancel", this);
    cmdCancel->setObjectName("cmdCancel");  // Escape rejects the dialog, which is Cancel
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    v->addLayout(buttons);

    connect(cmdOK, &QPushButton::clicked, this, [this] {
        result_ = openFolder();
        accept();
    });
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(this, &QDialog::rejected, this, [this] { result_.clear(); });

    fillDrives();
    connect(drvSaveAs, &QComboBox::activated, this, &FolderPicker::driveChosen);
    openPath(QDir::homePath());

    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->availableGeometry();
        move(g.left() + (g.width() - width()) / 2, g.top() + (g.height() - height()) / 2);
    }
}

void FolderPicker::fillDrives() {
    drvSaveAs->clear();
    for (const QStorageInfo& vol : QStorageInfo::mountedVolumes()) {
        if (!vol.isValid() || !vol.isReady()) continue;
        const QString root = vol.rootPath();
        if (root.startsWith("/proc") || root.startsWith("/sys") || root.startsWith("/dev") ||
            root.startsWith("/run/") || root.startsWith("/snap/"))
            continue;  // kernel and runtime file systems are no place for photos
        QString label = root;
        if (!vol.displayName().isEmpty() && vol.displayName() != root) label += "  [" + vol.displayName() + "]";
        drvSaveAs->addItem(label, root);
    }
    if (drvSaveAs->findData(QDir::rootPath()) < 0) drvSaveAs->insertItem(0, QDir::rootPath(), QDir::rootPath());
}

int FolderPicker::driveIndexFor(const QString& path) const {
    // The longest mount point that holds the path.
    int best = -1;
    int bestLen = -1;
    for (int i = 0; i < drvSaveAs->count(); ++i) {
        const QString root = drvSaveAs->itemData(i).toString();
        const QString rootSlash = root.endsWith('/') ? root : root + '/';
        if ((path == root || path.startsWith(rootSlash)) && root.size() > bestLen) {
            best = i;
            bestLen = static_cast<int>(root.size());
        }
    }
    return best;
}

bool FolderPicker::openPath(const QString& path) {
    const QFileInfo info(path);
    if (!info.isDir() || !info.isReadable()) return false;
    const QString clean = QDir::cleanPath(info.absoluteFilePath());
    const QModelIndex idx = model_->index(clean);
    if (!idx.isValid()) return false;
    dirSaveAs->setCurrentIndex(idx);
    dirSaveAs->scrollTo(idx);
    dirSaveAs->expand(idx);
    lastDrive_ = driveIndexFor(clean);
    if (lastDrive_ >= 0) drvSaveAs->setCurrentIndex(lastDrive_);
    return true;
}

void FolderPicker::driveChosen(int index) {
    // A volume that cannot be read leaves the picker on the drive it was showing.
    if (!openPath(drvSaveAs->itemData(index).toString()) && lastDrive_ >= 0) drvSaveAs->setCurrentIndex(lastDrive_);
}

QString FolderPicker::openFolder() const {
    const QModelIndex idx = dirSaveAs->currentIndex();
    if (!idx.isValid()) return {};
    return model_->filePath(idx);
}

QString pickFolder(QWidget* parent) {
    FolderPicker picker(parent);
    picker.exec();
    return picker.result();
}

}  // namespace quarrix::ui
