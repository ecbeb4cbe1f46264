#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "engine/scan/scan_driver.h"
#include "ui/icons.h"
#include "ui/window_fit.h"

namespace quarrix::ui {

namespace {

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// Clicks on a wrapped caption label toggle its box, as a check box's own caption would.
class CaptionClick : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonRelease) {
            if (auto* box = qobject_cast<QCheckBox*>(o->property("toggles").value<QObject*>())) box->click();
            return true;
        }
        return false;
    }
};

// A check box with a long caption that wraps: the caption is a label beside the box.
QCheckBox* makeCheck(const char* name, const QString& caption, QWidget* parent) {
    auto* c = new QCheckBox(parent);
    c->setObjectName(name);
    c->setAccessibleName(caption);
    return c;
}

QWidget* checkRow(QCheckBox* box, QObject* captionClick, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(box, 0, Qt::AlignTop);
    auto* label = wrapped(box->accessibleName(), row);
    label->setToolTip(box->toolTip());
    label->setProperty("toggles", QVariant::fromValue<QObject*>(box));
    label->installEventFilter(captionClick);
    h->addWidget(label, 1);
    return row;
}

// Scrolls only up and down: it asks for the full width of what it holds, and for all of its height
// when there is room.
class VerticalScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize minimumSizeHint() const override {
        const QWidget* w = widget();
        return {w->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width(), 160};
    }
    QSize sizeHint() const override {
        const QWidget* w = widget();
        const int width = w->sizeHint().width();
        const int height = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
        return {width + verticalScrollBar()->sizeHint().width(),
                std::max(height, w->minimumSizeHint().height())};
    }
};

}  // namespace

SettingsDialog::SettingsDialog(ScanState& s, std::function<bool()> allowed, QWidget* parent)
    : QDialog(parent), s_(s), allowed_(std::move(allowed)) {
    setObjectName("AdvOpt");
    setWindowTitle("Scan Settings");
    setModal(true);
    auto* captionClick = new CaptionClick(this);

    // Two columns in a scroll area under a fixed OK button: the dialog fits a laptop's screen, and a
    // large font or a small screen only ever makes it scroll, never pushes OK out of reach.
    auto* outer = new QVBoxLayout(this);
    scroll_ = new VerticalScroll(this);
    scroll_->setObjectName("SettingsScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll_);
    auto* columns = new QHBoxLayout(content);
    columns->setContentsMargins(0, 0, 0, 0);
    auto* top = new QVBoxLayout;
    auto* second = new QVBoxLayout;
    columns->addLayout(top, 1);
    columns->addLayout(second, 1);
    outer->addWidget(scroll_, 1);

    // Entropy window.
    auto* ent = new QGroupBox(this);
    auto* eg = new QGridLayout(ent);
    auto* Label4 = new QLabel("Examine if entropy between", ent);
    auto* Label5 = new QLabel("and", ent);
    EntropyLo = new QLineEdit("1.0", ent);
    EntropyHi = new QLineEdit("8", ent);
    EntropyLo->setObjectName("EntropyLo");
    EntropyHi->setObjectName("EntropyHi");
    for (auto* e : {EntropyLo, EntropyHi}) {
        e->setReadOnly(true);
        e->setFixedWidth(e->fontMetrics().horizontalAdvance("88.88") + 14);
        e->setAlignment(Qt::AlignCenter);
    }
    VScroll1 = new QScrollBar(Qt::Vertical, ent);
    VScroll2 = new QScrollBar(Qt::Vertical, ent);
    VScroll1->setObjectName("VScroll1");
    VScroll2->setObjectName("VScroll2");
    for (auto* v : {VScroll1, VScroll2}) {
        // 80 at the top end down to 0 at the bottom: moving the thumb up raises the value.
        v->setRange(0, 80);
        v->setInvertedAppearance(true);
        v->setInvertedControls(false);
        v->setSingleStep(1);
        v->setPageStep(5);
        v->setFixedHeight(96);
    }
    VScroll1->setValue(10);
    VScroll2->setValue(80);
    CmdNtrpyReset = new QToolButton(ent);
    CmdNtrpyReset->setObjectName("CmdNtrpyReset");
    CmdNtrpyReset->setIcon(resetIcon());
    CmdNtrpyReset->setIconSize(QSize(20, 20));
    CmdNtrpyReset->setToolTip("Reset to defaults");
    CmdNtrpyReset->setAutoRaise(true);
    eg->addWidget(Label4, 0, 0);
    eg->addWidget(EntropyLo, 0, 1);
    eg->addWidget(VScroll1, 0, 2);
    eg->addWidget(Label5, 0, 3);
    eg->addWidget(EntropyHi, 0, 4);
    eg->addWidget(VScroll2, 0, 5);
    eg->addWidget(CmdNtrpyReset, 0, 6);
    eg->setColumnStretch(7, 1);
    top->addWidget(ent);

    // Sizes.
    auto* sizes = new QGroupBox(this);
    auto* sg = new QGridLayout(sizes);
    Combo1 = new QComboBox(sizes);
    Combo1->setObjectName("Combo1");
    Combo2 = new QComboBox(sizes);
    Combo2->setObjectName("Combo2");
    Combo2->setToolTip(
        "A JPEG is kept when its longer side reaches the value: 0.3 (640*480) keeps 640 x 480 and larger");
    auto* Label6 = wrapped(
        "Maximum file size: This setting affects maximum file size if ignore EOI is checked. Also affects "
        "chunk "
        "of data Quarrix reads to reconstruct a file. Value shoud always be larger than largest file camera "
        "produces. At the same time you should not overdo this.",
        sizes);
    auto* Label7 = wrapped(
        "Minimum resolution: Quarrix will ignore files that do not meet value for minimum resolution. This "
        "can "
        "be useful when you scan a hard drive and want to skip small files (like browser cache). Also, if "
        "you "
        "want to recover RAW photo data you may want to increase the value if Quarrix recovers small "
        "previews "
        "rather than full-resolution.",
        sizes);
    sg->addWidget(Combo1, 0, 0, Qt::AlignTop);
    sg->addWidget(Label6, 0, 1);
    sg->addWidget(Combo2, 1, 0, Qt::AlignTop);
    sg->addWidget(Label7, 1, 1);
    sg->setColumnStretch(1, 1);
    top->addWidget(sizes);

    // Deep scan.
    auto* deep = new QGroupBox(" Deep Scan - Do not use, very slow ", this);
    auto* dg = new QHBoxLayout(deep);
    ChkDeep = makeCheck(
        "ChkDeep",
        "Deep Scan - Recover non sector alligned JPEG's. For example useful to recover JPEG from RAW "
        "that is corrupt AND deleted.",
        deep);
    ChkDeep->setToolTip("Use with care!");
    dg->addWidget(checkRow(ChkDeep, captionClick, deep), 1);
    auto* Label2 = new QLabel("!", deep);
    Label2->setToolTip("Use with care!");
    Label2->setStyleSheet("font-weight: bold; color: #b00000;");
    dg->addWidget(Label2, 0, Qt::AlignTop);
    second->addWidget(deep);

    // Cache card.
    auto* cache = new QGroupBox(" Cache card ", this);
    auto* cg = new QVBoxLayout(cache);
    ChkCache =
        makeCheck("ChkCache",
                  "If enabled: Allows for smoother processing of disk read errors. Entire card is first read "
                  "and saved to a temporary disk image.",
                  cache);
    cg->addWidget(checkRow(ChkCache, captionClick, cache));
    // Photos whose start a newer one overwrote: one short line here, where the dialog has room for it.
    ChkOrphans = makeCheck("ChkOrphans", "Photos whose start was overwritten - Default: enabled.", cache);
    ChkOrphans->setToolTip(
        "Quarrix decodes what is left of them with the header of a photo of the same camera; "
        "the lost upper part is grey and the file is marked Start lost.");
    ChkOrphans->setChecked(true);
    cg->addWidget(checkRow(ChkOrphans, captionClick, cache));
    top->addWidget(cache);
    top->addStretch(1);

    // The kinds of file to look for: all of them unless the user leaves some out.
    auto* kinds = new QGroupBox(" Look for ", this);
    auto* kg = new QGridLayout(kinds);
    ChkJpeg = makeCheck("ChkJpeg", "JPEG photos", kinds);
    ChkRaw = makeCheck("ChkRaw", "Camera RAW files, whole (CR2, CR3, NEF, ARW, DNG, ORF, PEF, RW2)", kinds);
    ChkHeif = makeCheck("ChkHeif", "Phone photos (HEIC, HEIF, AVIF)", kinds);
    ChkVideo = makeCheck("ChkVideo", "Videos (MP4, MOV, 3GP, AVCHD MTS)", kinds);
    int k = 0;
    for (QCheckBox* box : {ChkJpeg, ChkRaw, ChkHeif, ChkVideo}) {
        box->setChecked(true);
        kg->addWidget(checkRow(box, captionClick, kinds), k / 2, k % 2, Qt::AlignTop);
        ++k;
    }
    second->addWidget(kinds);

    // File names.
    auto* names = new QGroupBox(" File names ", this);
    auto* ng = new QVBoxLayout(names);
    ChkOriginalNames = makeCheck(
        "ChkOriginalNames",
        "Original names - Save files under the folders and names the card still gives them.", names);
    ChkOriginalNames->setToolTip(
        "Default: disabled. Photos whose directory entry the card still holds, live or "
        "deleted, are saved in their own folders under their own names, such as "
        "DCIM/100CANON/IMG_0001.JPG (a deleted FAT name begins with _); the others keep "
        "their sector names.");
    ng->addWidget(checkRow(ChkOriginalNames, captionClick, names));
    second->addWidget(names);

    // Advanced options.
    auto* adv = new QGroupBox(" Advanced options - Use with care ", this);
    auto* ag = new QGridLayout(adv);
    ChkRepair = makeCheck(
        "ChkRepair",
        "Attempt file repair - Default: disabled. Quarrix will try to detect and remove errors that "
        "violate the JPEG specification. Resulting files should at least be open-able now by photo "
        "viewers. Quarrix can not repair visual corruption.",
        adv);
    ChkSkipCorrupt =
        makeCheck("ChkSkipCorrupt",
                  "Skip corrupted files - Default: enabled. Quarrix will skip files that are corrupt "
                  "(invalid JPEG markers, files that can't be rendered). Note that not all corruption "
                  "can be detected.",
                  adv);
    ChkSkipCorrupt->setChecked(true);
    ChkDefrag =
        makeCheck("ChkDefrag",
                  "Simple gap carving - Default: disabled. Quarrix will try to recombine clusters for non "
                  "contiguous files following simple rules of thumb.",
                  adv);
    ChkIgnoreEOI =
        makeCheck("ChkIgnoreEOI",
                  "Ignore EOI - Default: disabled. Quarrix will ignore JPEG 'End of File' markers. can be "
                  "tried as last resort when file repair and bitfragment carving still produce partial "
                  "files.",
                  adv);
    ChkIgnoreEOI->setToolTip("Use with care!");
    ChkReassemble =
        makeCheck("ChkReassemble",
                  "Fragment reassembly - Default: enabled. Quarrix will decode broken photos block by "
                  "block to find where a piece ends and which free blocks continue the picture, and "
                  "rebuild a photo only when all its pieces are found. Slower.",
                  adv);
    // On from the start: it never saves a wrong photo, and a card in pieces comes back whole.
    ChkReassemble->setChecked(true);
    ChkAsFound =
        makeCheck("ChkAsFound",
                  "Save files exactly as found - Default: disabled. Each photo found in one piece is saved "
                  "byte for byte as it lies on the card, from its start to its end marker, so its hash "
                  "matches the original; photos that had to be repaired or put together are saved rebuilt.",
                  adv);
    int r = 0;
    for (QCheckBox* box : {ChkRepair, ChkSkipCorrupt, ChkDefrag, ChkIgnoreEOI, ChkReassemble, ChkAsFound})
        ag->addWidget(checkRow(box, captionClick, adv), r++, 0);
    auto* Label1 = new QLabel("!", adv);
    Label1->setToolTip("Use with care!");
    Label1->setStyleSheet("font-weight: bold; color: #b00000;");
    ag->addWidget(Label1, 3, 1, Qt::AlignTop);
    auto* Label3 =
        wrapped("! - Use with care only. Will be either very slow or may cause potential hangs.", adv);
    ag->addWidget(Label3, r, 0, 1, 2);
    second->addWidget(adv);
    second->addStretch(1);

    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(OKButton);
    outer->addLayout(bottom);

    // The long wrapped captions take their height from their width: give them enough width for
    // lines a reader takes in at a glance.
    for (QLabel* l : findChildren<QLabel*>())
        if (l->wordWrap()) l->setMinimumWidth(fontMetrics().averageCharWidth() * 40);
    // Only now: the scroll area measures what it holds when it takes it.
    scroll_->setWidget(content);

    connect(VScroll1, &QScrollBar::valueChanged, this, &SettingsDialog::lowChanged);
    connect(VScroll2, &QScrollBar::valueChanged, this, &SettingsDialog::highChanged);
    connect(ChkDeep, &QCheckBox::clicked, this, &SettingsDialog::resetWindow);
    connect(CmdNtrpyReset, &QToolButton::clicked, this, &SettingsDialog::resetWindow);
    connect(ChkDefrag, &QCheckBox::clicked, this, [this] { s_.gapCarving = ChkDefrag->isChecked(); });
    connect(Combo2, &QComboBox::activated, this, &SettingsDialog::minResolutionChosen);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::hide);

    s_.entropyLow = 1.0;
    s_.entropyHigh = 8.0;
}

QSize SettingsDialog::sizeHint() const {
    QSize want = QDialog::sizeHint();
    if (const QScreen* sc = screen()) {
        const QSize room = sc->availableGeometry().size() - kWindowFrame;
        // On a short screen (a laptop at 150 %) the long captions would run under the dialog's edge,
        // a line cut through its middle. Wider, they wrap into fewer lines: take the narrowest width
        // the screen has at which everything shows without scrolling.
        const QWidget* content = scroll_->widget();
        if (want.height() > room.height() && content && content->hasHeightForWidth()) {
            const int besideContent = want.width() - content->sizeHint().width();
            const int belowContent = want.height() - scroll_->sizeHint().height();
            for (int w = want.width(); w <= room.width(); w += 8) {
                const int h = content->heightForWidth(w - besideContent) + belowContent;
                if (h <= room.height()) {
                    want = {w, h};
                    break;
                }
            }
        }
        want = want.boundedTo(room);
    }
    return want.expandedTo(minimumSizeHint());
}

void SettingsDialog::fillLists() {
    Combo1->clear();
    Combo1->addItems({"2 MB", "3 MB", "4 MB", "5 MB", "6 MB", "8 MB", "10 MB", "12 MB", "20 MB", "40 MB",
                      "60 MB", "80 MB", "100 MB"});
    Combo1->setCurrentText("100 MB");
    s_.maxFileSize = 104857600;
    Combo2->clear();
    Combo2->addItems({"0 (no limit)", "0.3 (640*480)", "0.7 (1024*768)", "1.0 (1280*960)", "1.9 (1600*1200)",
                      "3.0 (2048*1536)", "6.0 (3008*2000)", "12.0 (4920*3264)"});
    Combo2->setCurrentText("0.3 (640*480)");
    s_.minResolution = 640;
}

QString SettingsDialog::tenthsText(int tenths) {
    // Shortest decimal form with a '.' separator, whatever the desktop's locale: the scan reads it back.
    if (tenths % 10 == 0) return QString::number(tenths / 10);
    return QString::number(tenths / 10) + QLatin1Char('.') + QString::number(std::abs(tenths % 10));
}

void SettingsDialog::lowChanged(int v) {
    EntropyLo->setText(tenthsText(v));
    s_.entropyLow = EntropyLo->text().toDouble();
}

void SettingsDialog::highChanged(int v) {
    EntropyHi->setText(tenthsText(v));
    s_.entropyHigh = EntropyHi->text().toDouble();
}

void SettingsDialog::resetWindow() {
    // The first cluster of a camera photo measures up to about 7.97 bits a byte, so the window reaches
    // the top of the scale: below 8 it passes over a good share of the photos on a card.
    VScroll1->setValue(ChkDeep->isChecked() ? 70 : 10);
    VScroll2->setValue(80);
    lowChanged(VScroll1->value());
    highChanged(VScroll2->value());
}

void SettingsDialog::minResolutionChosen(int index) {
    if (!allowed_()) return;  // the list keeps showing the new entry; the value waits for a quiet pick
    const std::int32_t px = minResolutionFromEntry(Combo2->itemText(index).toStdString());
    if (px >= 0) s_.minResolution = px;
}

QString SettingsDialog::entropyLowText() const {
    return EntropyLo->text();
}
QString SettingsDialog::entropyHighText() const {
    return EntropyHi->text();
}
QString SettingsDialog::maxFileSizeEntry() const {
    return Combo1->currentText();
}
bool SettingsDialog::deepScan() const {
    return ChkDeep->isChecked();
}
bool SettingsDialog::repair() const {
    return ChkRepair->isChecked();
}
bool SettingsDialog::skipCorrupt() const {
    return ChkSkipCorrupt->isChecked();
}
bool SettingsDialog::ignoreEoi() const {
    return ChkIgnoreEOI->isChecked();
}
bool SettingsDialog::reassemble() const {
    return ChkReassemble->isChecked();
}
bool SettingsDialog::orphans() const {
    return ChkOrphans->isChecked();
}
bool SettingsDialog::asFound() const {
    return ChkAsFound->isChecked();
}
bool SettingsDialog::originalNames() const {
    return ChkOriginalNames->isChecked();
}

unsigned SettingsDialog::fileKinds() const {
    return (ChkJpeg->isChecked() ? kKindJpeg : 0u) | (ChkRaw->isChecked() ? kKindRaw : 0u) |
           (ChkHeif->isChecked() ? kKindHeif : 0u) | (ChkVideo->isChecked() ? kKindVideo : 0u);
}

}  // namespace quarrix::ui
