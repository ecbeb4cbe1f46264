// Form1: the program's one main window. It owns the scan state, implements the engine's host with
// its widgets (WindowHost), keeps the busy guard and runs start-up and shut-down.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/context.h"
#include "engine/host.h"
#include "engine/scan/entropy.h"
#include "engine/scan/scan_session.h"
#include "engine/scan_state.h"
#include "platform/heif_decoder.h"
#include "platform/jpeg_decoder.h"
#include "platform/source.h"
#include "ui/drive_panel.h"  // drvDrive is a DriveList
#include "ui/file_list.h"    // LstFiles is a FileList
#include "ui/folder_picker.h"
#include "ui/save_report.h"

class QCheckBox;
class QSettings;
class QSplitter;
class QTimer;
class QComboBox;
class QEventLoop;
class QFrame;
class QLabel;
class QListView;
class QTreeWidgetItem;
class QPushButton;
class QToolButton;

namespace quarrix::ui {

class ActionsPanel;
class ClusterListModel;
class ClusterPanel;
class DestinationPanel;
class DrivePanel;
class FilePanel;
class HelpWindow;
class ThumbnailView;
class EntropyMapPanel;
class EntropyMapView;
class LampView;
class MainWindow;
class OptionsPanel;
class OverrideDialog;
class PreviewPanel;
class PreviewView;
class ProgressBarView;
class SettingsDialog;
class SplashWindow;

// A modal message: its text, its look, and a secondary text (the system's reason) that may be empty.
using MessageSink = std::function<void(const QString& text, Icon icon, const QString& detail)>;
// Asks for the destination folder; "" when cancelled.
using FolderPrompt = std::function<QString()>;
// Asks a yes-or-no question; true for yes.
using QuestionAsker = std::function<bool(const QString& text)>;

// The engine's host on top of the window's widgets. Labels keep the latest text and are painted at
// the next event point, so a scan never waits on the screen between its yields.
class WindowHost : public Host {
public:
    explicit WindowHost(MainWindow& w) : w_(w) {}

    bool autoSave() const override;
    bool showPreviewsChecked() const override;
    bool onlyFreeSpace() const override;
    bool deepScan() const override;
    bool repair() const override;
    bool skipCorrupt() const override;
    bool ignoreEoi() const override;
    bool reassemble() const override;
    bool orphans() const override;
    bool asFound() const override;
    std::string entropyLowText() const override;
    std::string entropyHighText() const override;
    std::string maxFileSizeEntry() const override;

    void setHexLabel(const std::string& t) override;
    void setFilesLabel(const std::string& t) override;
    void setDimensionsLabel(const std::string& t) override;
    void addFileEntry(const std::string& t) override;
    void setMapTooltip(const std::string& t) override;
    int mapWidth() const override;
    void drawMapColumn(std::int64_t x, Rgb colour) override;
    void drawMapBlock(std::int64_t x, std::int64_t block, double entropy, Rgb colour) override;
    void clearPreview() override;
    int previewBoxWidth() const override;
    int previewBoxHeight() const override;
    void paintPreview(const Picture& p, const PreviewGeometry& g) override;
    void paintNoPreview() override;
    void setRepairLamp(bool lit) override;
    void setGapLamp(bool lit) override;
    void pbUpdate(std::int64_t progress, std::int64_t total, const std::string& msg) override;
    void clearProgress() override;
    void scanPhase(ScanPhase phase) override;
    ScanPhase phase() const { return phase_; }
    // "Reading the card .. 45% · 21 MB/s · 12 min left".
    QString readingText(std::int64_t progress, std::int64_t total, const QString& more);
    static QString rateText(double bytesPerSecond);
    static QString timeLeftText(double seconds);
    void clusterListReset(int n) override;
    void clusterSelect(int k) override;
    bool clusterIsSelected(int k) const override;
    void setStartLabel(const std::string& t) override;
    void setBlockSizeLabel(const std::string& t) override;
    void setScanAreaLabel(const std::string& text, const std::string& gbTooltip) override;
    void setBlocksLabel(const std::string& t) override;
    void setOverrideCurrentLabel(const std::string& t) override;
    void setOverrideMaxLabel(const std::string& t) override;
    void setFreeSpaceAvailable(bool available) override;
    void runOverrideDialog() override;
    void message(const std::string& text, Icon icon) override;
    std::string promptDestination() override;
    void processEvents() override;
    void fileSaved(const FileRecord& file, const std::string& path) override;
    void fileFound(const FileRecord& file, const std::string& savedPath) override;
    FileDigester fileDigester() const override;
    StreamDigestMaker streamDigester() const override;
    DigestBatchMaker digestBatcher() const override;
    unsigned fileKinds() const override;
    const OriginalEntry* originalEntry(Sector sector) const override {
        return findOriginalEntry(originals_, sector);
    }
    bool originalNames() const override;
    // The directory entries of the drive just opened, by where their data begins.
    void setOriginalEntries(OriginalEntryMap entries) { originals_ = std::move(entries); }

    // Puts the latest texts and pictures on screen.
    void flush();
    // As flush, deciding itself whether the preview is worth its full-size decode now.
    void flush(bool sharpenPreview);
    // The scan yields every 500 blocks, far more often than a screen can show; a repaint of the
    // window costs milliseconds, so ten a second keep it lively without slowing the scan.
    static constexpr int kPaintIntervalMs = 100;
    // The preview box changed size: the picture was fitted again, and is decoded sharper soon.
    void previewRefitted();
    // The session of the running scan (ui/scan_resume.cpp).
    bool checkpointDue() const override;
    void scanCheckpoint(const ScanPosition& at) override;
    // The reason for the next "Error opening disk!", shown as its secondary text.
    void setOpenError(const std::string& why) { openError_ = why; }
    // The rows found since the last paint, put into the list now.
    void flushRows();

private:
    // What the list shows of a container file, taken as it is found and used by the entry that follows.
    struct ContainerFacts {
        bool set = false;
        std::string kind;
        std::int32_t width = 0, height = 0;
        std::uint64_t bytes = 0;
        bool partial = false, damaged = false;
        double durationSeconds = 0;
    } container_;
    std::vector<FileItem*> pendingRows_;  // found, not yet in the list
    RowPacer rowPacer_;
    QElapsedTimer sinceRows_;  // since the last rows went in
    void addRow(FileItem* item);

public:
private:
    struct PendingText {
        std::string text;
        bool dirty = false;
        void set(const std::string& t) {
            text = t;
            dirty = true;
        }
    };
    enum class PreviewPending { None, Clear, Picture, NoPreview };
    void flushPreview(bool sharpen);

    MainWindow& w_;
    PendingText hex_, files_, dimensions_, mapTip_;
    PreviewPending preview_ = PreviewPending::None;
    std::shared_ptr<const Picture> previewPicture_;
    PreviewGeometry previewGeometry_;
    std::shared_ptr<const Picture> shown_;  // what the preview box shows now
    PreviewGeometry shownGeometry_;
    bool shownSharp_ = false;
    bool mapDirty_ = false;
    bool barDirty_ = false;
    std::string openError_;
    OriginalEntryMap originals_;
    struct FoundOriginal {
        bool handed = false;  // a found file's record came before the next row
        std::optional<OriginalEntry> entry;
    };
    FoundOriginal found_;
    bool foundSaved_ = false;  // the found file before the next row was written to the destination
    QElapsedTimer lastPaint_;
    ScanPhase phase_ = ScanPhase::Reading;
    QElapsedTimer readClock_;  // since the reading began, for its rate and the time left
    std::int64_t readFrom_ = 0;
    double readingFraction(std::int64_t progress, std::int64_t total) const;
    QTimer* sharpenLater_ = nullptr;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Start-up: caption, the splash for three seconds (when asked), the settings lists, the drive
    // list; then the drive change for `source` when one is given, else for the drive the list shows.
    void startUp(bool splash, const QString& source = {});
    // The two halves of it: what runs before the window is shown, and the first drive change.
    void prepare(bool splash);
    void openAtStart(const QString& source);

    // Public methods other parts use.
    void pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg);
    void count_selected();
    void WaitFor(int seconds);
    void endWait();  // sets end_time to the present

    // Adds an image file (and each of its partitions) to the drive list and selects it; false when
    // it cannot be opened.
    bool openImage(const QString& path);
    void refreshDrives();

    ScanState& state() { return s_; }
    Engine& engine() { return engine_; }
    WindowHost& host() { return host_; }
    SettingsDialog* settings() const { return settings_; }
    OverrideDialog* overrideDialog() const { return override_; }
    ClusterListModel* clusterModel() const { return clusterModel_; }
    // The busy guard: false, after the busy message, while a scan, a save, a rebuild or a vote runs.
    bool guard();
    bool isBusy() const;

    // Seams for tests; the defaults show message boxes and the folder picker.
    void setMessageSink(MessageSink sink) { messageSink_ = std::move(sink); }
    void setFolderPrompt(FolderPrompt prompt) { folderPrompt_ = std::move(prompt); }
    // The dialog the default folder prompt shows (the desktop's own); tests answer in its place.
    void setFolderDialog(FolderDialog dialog) { folderDialog_ = std::move(dialog); }
    void setImageChooser(std::function<QString()> chooser) { imageChooser_ = std::move(chooser); }
    void setQuestionAsker(QuestionAsker asker) { questionAsker_ = std::move(asker); }
    // How often the session of a scan into the destination folder is written (a few seconds).
    void setCheckpointInterval(std::chrono::milliseconds every) { checkpointInterval_ = every; }
    void setUrlOpener(std::function<void(const QString&)> opener) { urlOpener_ = std::move(opener); }
    // Where the drive list's devices come from; tests give their own, so that whatever block
    // devices the machine has (a loop device another test set up) never enter them.
    void setDeviceLister(std::function<std::vector<platform::SourceInfo>()> lister) {
        deviceLister_ = std::move(lister);
    }
    void showMessage(const QString& text, Icon icon, const QString& detail = {});
    // Where the window keeps what it remembers between runs: the folder last chosen, its own
    // geometry and the widths of the files and the preview. Without one (tests) it remembers nothing.
    void setSettingsStore(std::shared_ptr<QSettings> store);
    // The remembered geometry and widths; false when there is no geometry to restore.
    bool restoreLayout();
    void rememberLayout();
    QString askFolder();

    // The clusters' warning, one text in its pieces.
    static QString clusterWarningText();

    QSize sizeHint() const override;
    DrivePanel* drivePanel() const { return drivePanel_; }
    FilePanel* filePanel() const { return filePanel_; }
    ClusterPanel* clusterPanel() const { return clusterPanel_; }
    QSplitter* splitter() const { return split_; }

    // Controls, by their names. The panels own them; these are the same widgets.
    DriveList* drvDrive = nullptr;
    QToolButton* Command3 = nullptr;
    QPushButton* CmdOpenImage = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* Command4 = nullptr;
    QCheckBox* ChkAutoSave = nullptr;
    QCheckBox* ChkFreeSpace = nullptr;
    QToolButton* CmdBrowse = nullptr;
    QLabel* LblDestination = nullptr;
    QPushButton* CmdOpenFolder = nullptr;  // shown once a file was saved to the destination
    QPushButton* Step_3 = nullptr;
    QPushButton* Command2 = nullptr;
    ProgressBarView* pbProgress = nullptr;
    FileList* LstFiles = nullptr;
    ThumbnailView* Gallery = nullptr;  // the same entries and selection as LstFiles, as pictures
    QLabel* LblFilesDetected = nullptr;
    QLabel* LblSelected = nullptr;
    QToolButton* CmdSelectAll = nullptr;
    QToolButton* CmdDeselectAll = nullptr;
    QToolButton* CmdSave = nullptr;
    PreviewView* Picture1 = nullptr;
    QCheckBox* ChkShow = nullptr;
    QLabel* LblDimensions = nullptr;
    QLabel* LblHex = nullptr;
    LampView* ShapeRepair = nullptr;
    LampView* ShapeDefrag = nullptr;
    QFrame* FrmClusList = nullptr;
    QListView* ListClusters = nullptr;
    QPushButton* Command10 = nullptr;
    QPushButton* Command9 = nullptr;
    QPushButton* Command8 = nullptr;
    QToolButton* Command7 = nullptr;
    EntropyMapView* EntropyMap = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;

    // The handlers, as a click runs them.
    void scanClicked();
    void cancelClicked();
    void overrideClicked();
    void advancedClicked();
    void browseClicked();
    void selectAllClicked();
    void deselectAllClicked();
    void saveSelectedClicked();
    void fileClicked(QTreeWidgetItem* item);
    void previewDoubleClicked();
    void listClicked();
    void testClicked();
    void clusterSaveClicked();
    void closeClustersClicked();
    void openImageClicked();
    void openFolderClicked();
    void helpClicked();

    // Enables each action exactly when it can act: nothing that would be refused while a scan or a
    // save runs, Scan only with a source to scan, Save selected only with something selected.
    void updateActions();
    // The help window (the user manual, shipped with the program); made at its first use.
    HelpWindow* helpWindow();

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    // Closes the window once the running action has ended.
    void closeWhenIdle();
    bool quitWhenIdle_ = false;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    friend class WindowHost;
    struct DriveEntry {
        QString path;
        int partition = 0;
        QString name;
    };
    void buildUi();
    void addShortcuts();
    void fileViewSwitched(bool pictures);
    void clearFiles();
    void driveChosen(int index);
    void driveChange(int index);
    void addSourceEntries(const QString& path, bool select);
    bool currentSector(Sector& out) const;
    void updateDestinationLabel();
    // A scan into a destination folder keeps a session there; Scan offers to resume one of the same
    // source. go false: the user chose not to scan now.
    std::optional<ScanPosition> prepareSession(bool& go);
    // Cache card ticked: the card imaged first and loaded in its place. False when that could not
    // be done (said) or was cancelled: the scan does not start.
    bool cacheCardFirst();
    std::string cachedImage_;
    void finishSession();
    bool ask(const QString& text);
    // The current entry shown in the preview, its clusters and its labels; quietly nothing while an
    // action runs (the keyboard may walk the list meanwhile).
    void showCurrentFile();
    void hideClusters();
    void showClusters();
    // A RAW, HEIF or video row in the preview.
    void showContainerFile(const FileItem& item);
    // The grid's thumbnail of a row as a picture for the preview; nullptr when there is none.
    std::shared_ptr<const Picture> thumbnailPicture(const FileItem& item);
    static QString dimensionsText(const FileFacts& f);
    // "Scan complete!" and its summary, or what a cancelled scan found until it stopped.
    QString scanSummary() const;
    void markPartial(const QString& message);
    void openUrl(const QString& url);

    // Before the state, which points at it.
    std::unique_ptr<disk::WriteGuard> writeGuard_;
    ScanState s_;
    // A request to the card is keeping the action waiting: an event point, as between blocks.
    void waitingOnCard(double waited);
    bool inCardWait_ = false;
    WindowHost host_;
    platform::JpegDecoder decoder_;
    platform::ContainerImageDecoders containerDecoders_;
    Engine engine_;

    SettingsDialog* settings_ = nullptr;
    OverrideDialog* override_ = nullptr;
    bool loadingDrive_ = false;
    int partitionEntryFor(int index);  // a drive change is running (and may open the override dialog)
    ClusterListModel* clusterModel_ = nullptr;
    DrivePanel* drivePanel_ = nullptr;
    FilePanel* filePanel_ = nullptr;
    ClusterPanel* clusterPanel_ = nullptr;
    OptionsPanel* optionsPanel_ = nullptr;
    DestinationPanel* destinationPanel_ = nullptr;
    ActionsPanel* actionsPanel_ = nullptr;
    PreviewPanel* previewPanel_ = nullptr;
    EntropyMapPanel* entropyMapPanel_ = nullptr;
    QSplitter* split_ = nullptr;
    QString savedFolder_;  // the destination a file was last saved to
    bool settingsSized_ = false;

    std::vector<DriveEntry> drives_;
    // The report of the running action's saves, and whether Cancel ended it.
    SaveReport saveReport_;
    bool actionCancelled_ = false;
    bool scanRunning_ = false;
    bool actionRunning_ = false;
    bool savingFromList_ = false;  // Save selected runs: the preview stays on the current file  // a scan or
                                   // a save started from this window's handlers
    Sector cancelledAt_ = -1;      // where a cancelled scan stopped
    int cancelledPercent_ = 0;
    bool cancelledReading_ = true;  // the Cancel came while the card was still being read
    QString shownEntry_;            // the entry the preview shows, when it shows one
    HelpWindow* help_ = nullptr;
    void beginReport();
    void endReport();
    QStringList openedImages_;
    int shownDrive_ = -1;  // the entry whose volume is open

    QElapsedTimer clock_;
    qint64 end_time_ = 0;  // ms on clock_
    QEventLoop* waitLoop_ = nullptr;

    MessageSink messageSink_;
    FolderPrompt folderPrompt_;
    FolderDialog folderDialog_ = desktopFolderDialog;
    // The folder last taken as destination: the folder dialog opens there next time.
    QString lastFolder_;
    std::shared_ptr<QSettings> store_;
    void rememberFolder();
    // The widths the user gave the files and the preview, kept through a view switch or a new source.
    std::pair<int, int> paneWidths_{0, 0};
    void applyPaneWidths();
    bool panesSetByUser_ = false;
    // Shares the splitter's width between the files and the preview, until the user sets it.
    void balancePanes();
    std::function<QString()> imageChooser_;
    std::function<void(const QString&)> urlOpener_;
    std::function<std::vector<platform::SourceInfo>()> deviceLister_;
    QuestionAsker questionAsker_;
    std::unique_ptr<SessionRecorder> session_;
    std::chrono::milliseconds checkpointInterval_{3000};
};

// Numbers written and read back by the window use '.', whatever the desktop's locale says.
void useDotDecimalSeparator();

// A message's text as rich text in which no path is broken across lines; the text itself when it
// names no path.
QString unbrokenPaths(const QString& text);

}  // namespace quarrix::ui
