#include "ui/override_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quarrix::ui {

OverrideDialog::OverrideDialog(ScanState& s, Host& host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("OverRideFS");
    setWindowTitle(OverrideTexts::caption);
    setModal(true);

    auto* v = new QVBoxLayout(this);
    auto* Label6 = new QLabel(OverrideTexts::intro, this);
    Label6->setWordWrap(true);
    v->addWidget(Label6);

    auto* sizeRow = new QHBoxLayout;
    ComboUsrInputSize = new QComboBox(this);
    ComboUsrInputSize->setObjectName("ComboUsrInputSize");
    ComboUsrInputSize->setToolTip(OverrideTexts::sizeTooltip);
    ComboUsrInputSize->setMinimumContentsLength(8);
    Label2 = new QLabel(OverrideTexts::current, this);
    Label2->setObjectName("Label2");
    sizeRow->addWidget(ComboUsrInputSize);
    sizeRow->addWidget(Label2, 1);
    v->addLayout(sizeRow);
    auto* Label5 = new QLabel(QString::fromUtf8(OverrideTexts::sizeWarning), this);
    Label5->setWordWrap(true);
    v->addWidget(Label5);

    auto* voteRow = new QHBoxLayout;
    Command1 = new QPushButton(OverrideTexts::voteButton, this);
    Command1->setObjectName("Command1");
    Command2 = new QPushButton(OverrideTexts::stopButton, this);
    Command2->setObjectName("Command2");
    voteRow->addWidget(Command1);
    voteRow->addWidget(Command2);
    voteRow->addStretch(1);
    v->addLayout(voteRow);
    LblProgress = new QLabel(this);
    LblProgress->setObjectName("LblProgress");
    LblProgress->setAlignment(Qt::AlignCenter);
    LblProgress->setWordWrap(true);
    v->addWidget(LblProgress);
    VoteProgress = new QProgressBar(this);
    VoteProgress->setObjectName("VoteProgress");
    VoteProgress->setRange(0, 100);
    // Its room is kept while hidden: the dialog does not grow when the first vote starts.
    QSizePolicy keep = VoteProgress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    VoteProgress->setSizePolicy(keep);
    VoteProgress->setVisible(false);
    v->addWidget(VoteProgress);

    Check1 = new QCheckBox(OverrideTexts::manual, this);
    Check1->setObjectName("Check1");
    v->addWidget(Check1);
    Frame3 = new QGroupBox(this);
    Frame3->setObjectName("Frame3");
    auto* g = new QGridLayout(Frame3);
    g->addWidget(new QLabel(OverrideTexts::startLabel, Frame3), 0, 0);
    OverSS = new QLineEdit(Frame3);
    OverSS->setObjectName("OverSS");
    g->addWidget(OverSS, 0, 1);
    lblmax = new QLabel(Frame3);
    lblmax->setObjectName("lblmax");
    g->addWidget(lblmax, 0, 2);
    g->addWidget(new QLabel(OverrideTexts::blockSizeLabel, Frame3), 1, 0);
    ComboOverRide = new QComboBox(Frame3);
    ComboOverRide->setObjectName("ComboOverRide");
    g->addWidget(ComboOverRide, 1, 1);
    g->addWidget(new QLabel(OverrideTexts::blockUnit, Frame3), 1, 2);
    g->setColumnStretch(2, 1);
    Frame3->setEnabled(false);
    v->addWidget(Frame3);

    Text1 = new QPlainTextEdit(this);
    Text1->setObjectName("Text1");
    Text1->setReadOnly(true);
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setMinimumHeight(Text1->fontMetrics().lineSpacing() * 6);
    v->addWidget(Text1, 1);

    cmdOK = new QPushButton(OverrideTexts::ok, this);
    cmdOK->setObjectName("cmdOK");
    cmdCancel = new QPushButton(OverrideTexts::cancel, this);
    cmdCancel->setObjectName("cmdCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    v->addLayout(buttons);
    for (QLabel* l : findChildren<QLabel*>())
        if (l->wordWrap()) l->setMinimumWidth(fontMetrics().averageCharWidth() * 70);
    v->setSizeConstraint(QLayout::SetFixedSize);

    model_ = std::make_unique<OverrideModel>(s, host, *this);

    connect(ComboUsrInputSize, &QComboBox::activated, this, [this](int i) { model_->pickSize(i); });
    connect(Check1, &QCheckBox::clicked, this, [this](bool on) { model_->setManual(on); });
    connect(Command1, &QPushButton::clicked, this, [this] { model_->vote(); });
    connect(Command2, &QPushButton::clicked, this, [this] { model_->stop(); });
    connect(cmdOK, &QPushButton::clicked, this, &OverrideDialog::okClicked);
    connect(cmdCancel, &QPushButton::clicked, this, &OverrideDialog::cancelClicked);
}

void OverrideDialog::runWithVote() {
    QTimer::singleShot(0, this, [this] {
        autoVoting_ = true;
        model_->proposeVotedGeometry();
        autoVoting_ = false;
        if (cancelAfterVote_) {
            cancelAfterVote_ = false;
            cancelClicked();
        }
    });
    run();
}

void OverrideDialog::run() {
    model_->onShow();
    adjustSize();
    if (QWidget* p = parentWidget()) {
        const QRect pg = p->frameGeometry();
        move(pg.left() + (pg.width() - width()) / 2, pg.top() + (pg.height() - height()) / 2);
    }
    exec();
}

void OverrideDialog::okClicked() {
    if (model_->ok(OverSS->text().toStdString(), ComboOverRide->currentIndex())) hide();
}

void OverrideDialog::cancelClicked() {
    if (model_->cancel()) hide();
}

void OverrideDialog::reject() {
    // The vote the dialog opened with was not asked for: Esc stops it and cancels, as it would have
    // before it began.
    if (autoVoting_) {
        cancelAfterVote_ = true;
        model_->stop();
        return;
    }
    // A vote asked for is stopped, not the dialog: what it found so far stays to be taken or not.
    if (voting_) {
        model_->stop();
        return;
    }
    cancelClicked();
}

void OverrideDialog::closeEvent(QCloseEvent* e) {
    // No close box; a window manager's close still means Cancel, and only hides.
    e->ignore();
    reject();
}

void OverrideDialog::fillSizeList(const std::vector<std::string>& entries) {
    ComboUsrInputSize->clear();
    for (const auto& t : entries) ComboUsrInputSize->addItem(QString::fromStdString(t));
    ComboUsrInputSize->setCurrentIndex(-1);
}

void OverrideDialog::fillBlockSizeList(const std::vector<std::string>& entries) {
    ComboOverRide->clear();
    for (const auto& t : entries) ComboOverRide->addItem(QString::fromStdString(t));
}

void OverrideDialog::setMaxLabel(const std::string& t) {
    lblmax->setText(QString::fromStdString(t));
}
void OverrideDialog::setCurrentLabel(const std::string& t) {
    Label2->setText(QString::fromStdString(t));
}
void OverrideDialog::setStartText(const std::string& t) {
    OverSS->setText(QString::fromStdString(t));
}
void OverrideDialog::selectBlockSize(int entry) {
    ComboOverRide->setCurrentIndex(entry);
}
void OverrideDialog::setManualChecked(bool on) {
    Check1->setChecked(on);
}
void OverrideDialog::setManualEnabled(bool on) {
    Frame3->setEnabled(on);
}
void OverrideDialog::setProgressText(const std::string& t) {
    LblProgress->setText(QString::fromStdString(t));
}
void OverrideDialog::setVotesText(const std::string& t) {
    // The vote's lines end in CR LF; the box shows each on its own line.
    Text1->setPlainText(QString::fromStdString(t).replace("\r\n", "\n"));
}
void OverrideDialog::setOkCancelEnabled(bool on) {
    voting_ = !on;
    cmdOK->setEnabled(on);
    cmdCancel->setEnabled(on);
}
void OverrideDialog::setVoteProgress(int percent) {
    VoteProgress->setVisible(true);
    VoteProgress->setValue(percent);
}

}  // namespace quarrix::ui
