// ModelSheet: the status block and the rows are rebuilt from AppModel whenever a field they show
// announces a change; the 2-second timer lives only while the sheet is shown.
#include "Haldimere/views/ModelSheet.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/DoneButton.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/ScreenFit.h"
#include "Haldimere/views/SheetFrame.h"
#include "Haldimere/views/StatusColors.h"
#include "Haldimere/views/SystemSymbol.h"

#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace haldimere::desktop {

namespace {

// The separator placed between the parts of a row's details line.
const QString middleDot = QString(" ") + QChar(0x00B7) + " ";

QLabel* text(const QString& content, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    // Plain text, so catalogue names and blurbs are never read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Appearance::font(style));
    return label;
}

void tint(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    // QLabel draws its text in WindowText, so this recolours only the given widget.
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// A symbol and a title side by side in one colour, like a label with an icon.
QWidget* symbolLabel(const QString& symbol, const QString& title, const QColor& colour,
                     TextStyle style, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Appearance::length(6));
    // The icon is top-aligned so it stays beside the first line when the title wraps.
    auto* icon = new QLabel(holder);
    icon->setPixmap(
        SystemSymbol::pixmap(symbol, colour, Appearance::length(16), holder->devicePixelRatioF()));
    // The pixmap does not carry the symbol's name, so it is kept as a property on the icon.
    icon->setProperty("symbol", symbol);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = text(title, style, holder);
    // rebuildStatus finds this label by name to rename it.
    label->setObjectName("symbolTitle");
    tint(label, colour);
    row->addWidget(label, 1);
    return holder;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // Colour and background are both the tertiary colour, so the one-pixel line shows in it; the
    // parent's palette is read at creation, which is why palette changes rebuild the rows.
    line->setStyleSheet(QString("color: %1; background: %1; border: none;")
                            .arg(Appearance::css(Appearance::tertiary(parent->palette()))));
    return line;
}

} // namespace

QString ModelSheet::sizeText(std::int64_t bytes) {
    char buffer[64];
    // Decimal gigabytes with one decimal place: 4 700 000 000 bytes gives "4.7 GB".
    std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return QString::fromLatin1(buffer);
}

QString ModelSheet::detailsLine(const ListedModel& model) {
    // A missing maker or blurb becomes an empty part but keeps its separators, so the line can
    // start with " · ".
    return QString::fromStdString(model.maker.value_or("")) + middleDot + sizeText(model.bytes) +
           middleDot + QString::fromStdString(model.license) + middleDot +
           QString::fromStdString(model.blurb.value_or(""));
}

bool ModelSheet::fits(const ListedModel& model, int ramGB) {
    // A release with no tier fits anywhere, and memory under 8 GB counts as 8: on a 4 GB computer
    // a tier-8 release fits but a tier-16 one does not.
    return !model.tier || *model.tier <= std::max(ramGB, 8);
}

ModelSheet::ModelSheet(AppModel& app, FolderPicker picker, QWidget* parent)
    : QDialog(parent), app_(app), picker_(std::move(picker)) {
    setObjectName("modelSheet");
    setWindowTitle("Model");
    SheetFrame::attach(*this);
    setFixedWidth(Appearance::length(600));
    // An empty picker is replaced with the system folder dialog; cancelling it returns an empty
    // string, reported as no folder.
    if (!picker_) {
        picker_ = [](QWidget* owner) -> std::optional<std::filesystem::path> {
            QString folder = QFileDialog::getExistingDirectory(owner, "Choose a Model Folder");
            if (folder.isEmpty()) return std::nullopt;
            return std::filesystem::path(folder.toStdString());
        };
    }

    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(Appearance::length(16));
    stack->setContentsMargins(Appearance::margins(24));

    auto* header = new QHBoxLayout;
    auto* title = new QLabel("Model", this);
    title->setFont(Appearance::font(TextStyle::title2, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    done_ = new DoneButton(this);
    header->addWidget(done_);
    stack->addLayout(header);

    auto* about = text("The model runs inside Haldimere on this computer. Downloads are handled "
                       "by Haldimere Models, a separate helper that can reach the internet but "
                       "can't open your documents.",
                       TextStyle::body, this);
    // restyle() tints every label collected here in the secondary colour, again after each palette
    // change.
    secondaryLabels_.push_back(about);
    stack->addWidget(about);

    status_ = new QWidget(this);
    status_->setObjectName("modelStatus");
    // The status block's layout is made once; rebuildStatus only swaps the widget inside it.
    new QVBoxLayout(status_);
    status_->layout()->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(status_);

    stack->addWidget(divider(this));

    auto* memory = text(QString("This computer has %1 GB of memory.").arg(app_.ramGB()),
                        TextStyle::callout, this);
    memory->setObjectName("memoryLine");
    secondaryLabels_.push_back(memory);
    stack->addWidget(memory);

    auto* scroll = scroll_ = new QScrollArea(this);
    scroll->setObjectName("modelRows");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rowsHolder = new QWidget(scroll);
    // rows_ belongs to rowsHolder, and row() and divider() parent their widgets to
    // rows_->parentWidget(), so the rows live inside the scroll area.
    rows_ = new QVBoxLayout(rowsHolder);
    // Room for the scroll bar beside the rows' buttons.
    rows_->setContentsMargins(Appearance::margins(0, 0, 14, 0));
    rows_->setSpacing(0);
    scroll->setWidget(rowsHolder);
    stack->addWidget(scroll);

    auto* useFolder =
        new QPushButton(QString("Use a Model Folder You Already Have") + QChar(0x2026), this);
    useFolder->setObjectName("useModelFolder");
    useFolder->setFlat(true);
    useFolder->setStyleSheet("QPushButton { border: none; padding: 2px 0; text-align: left; }");
    useFolder->setCursor(Qt::PointingHandCursor);
    useFolder->setFont(Appearance::font(TextStyle::callout));
    useFolder->setAutoDefault(false);
    // A link takes no focus from a click, so the keyboard stays with the default button.
    useFolder->setFocusPolicy(Qt::TabFocus);
    connect(useFolder, &QPushButton::clicked, this, &ModelSheet::pickFolder);
    stack->addWidget(useFolder, 0, Qt::AlignLeft);

    auto* note = text(
        "Each model is made by its publisher and comes under its publisher's licence, shown on "
        "its row. Llama 3.2 is licensed under the Llama 3.2 Community License, Copyright " +
            QString(QChar(0x00A9)) +
            " Meta Platforms, Inc. All Rights Reserved. Built with Llama. Qwen models are "
            "provided by the Qwen team of Alibaba Cloud under, and subject to, the Apache "
            "License 2.0: https://www.apache.org/licenses/LICENSE-2.0",
        TextStyle::caption2, this);
    note->setObjectName("licenceNote");
    secondaryLabels_.push_back(note);
    stack->addWidget(note);
    // Any height the estimate gives beyond the content goes below it, not between the parts.
    stack->addStretch(1);

    tick_.setInterval(refreshMilliseconds);
    // Each tick asks the app model to re-read the installed models; a change reaches the rows
    // through the installedChanged connection below.
    connect(&tick_, &QTimer::timeout, this, [this] { app_.refreshInstalled(); });

    connect(&app_, &AppModel::modelChanged, this, [this] {
        rebuildStatus();
        rebuildRows();
    });
    connect(&app_, &AppModel::installedChanged, this, [this] {
        rebuildStatus();
        rebuildRows();
    });
    // The active ID only affects each row's in-use test, so the status block is left alone.
    connect(&app_, &AppModel::activeModelIDChanged, this, &ModelSheet::rebuildRows);

    // The first build runs here, before any signal, and restyle follows so the secondary labels
    // get their colour.
    rebuildStatus();
    rebuildRows();
    restyle();
}

void ModelSheet::rebuildStatus() {
    QLayout* layout = status_->layout();
    // Widgets go later: a button being clicked may be what triggered this rebuild.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // The layout item is deleted at once; only the widget waits for deleteLater, hidden until
        // then.
        delete item;
    }
    const ModelState& state = app_.model();
    QWidget* shown = nullptr;
    switch (state.is) {
    case ModelState::Case::checking: {
        shown = new QWidget(status_);
        auto* column = new QVBoxLayout(shown);
        column->setContentsMargins(0, 0, 0, 0);
        auto* label = text(QString("Checking every model file against its published fingerprint") +
                               QChar(0x2026),
                           TextStyle::body, shown);
        label->setObjectName("statusText");
        column->addWidget(label);
        auto* bar = new QProgressBar(shown);
        bar->setObjectName("checkingProgress");
        // The range 0–1000 shows tenths of a percent; a fraction of 0.4237 gives 423, and anything
        // above 1 is clamped to 1000.
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(std::clamp(state.fraction, 0.0, 1.0) * 1000));
        bar->setTextVisible(false);
        column->addWidget(bar);
        break;
    }
    case ModelState::Case::loading: {
        shown = new QWidget(status_);
        auto* row = new QHBoxLayout(shown);
        row->setContentsMargins(0, 0, 0, 0);
        auto* busy = new QProgressBar(shown);
        // A range of 0 to 0 turns the bar into a busy indicator with no value.
        busy->setRange(0, 0);
        busy->setFixedSize(Appearance::length(60), Appearance::length(8));
        busy->setTextVisible(false);
        row->addWidget(busy);
        auto* label =
            text("Loading " + QString::fromStdString(state.text) + " into memory" + QChar(0x2026),
                 TextStyle::body, shown);
        label->setObjectName("statusText");
        row->addWidget(label, 1);
        break;
    }
    case ModelState::Case::ready: {
        shown = new QWidget(status_);
        auto* column = new QVBoxLayout(shown);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(Appearance::length(4));
        // The ready case takes state.check as present.
        const ModelCheck& check = *state.check;
        QString name = QString::fromStdString(check.listed ? check.listed->name : check.folderName);
        column->addWidget(symbolLabel("checkmark.seal.fill", name, StatusColors::green(palette()),
                                      TextStyle::body, shown));
        QLabel* detail;
        if (check.listed) {
            detail = text("Listed model " + QString(QChar(0x00B7)) + " licence " +
                              QString::fromStdString(check.listed->license) + " " + QChar(0x00B7) +
                              " every file matches its published fingerprint.",
                          TextStyle::callout, shown);
        } else {
            detail = text("Unlisted model: it runs, but its files don't match a release we "
                          "publish. Session records say so.",
                          TextStyle::callout, shown);
            // An unlisted model's explanation is tinted orange to stand apart from the listed
            // wording.
            tint(detail, Appearance::orange(palette()));
        }
        detail->setObjectName("statusText");
        column->addWidget(detail);
        break;
    }
    case ModelState::Case::failed:
        shown = symbolLabel("exclamationmark.triangle", QString::fromStdString(state.text),
                            Appearance::orange(palette()), TextStyle::body, status_);
        // The title is renamed so that every case leaves exactly one label named statusText.
        shown->findChild<QLabel*>("symbolTitle")->setObjectName("statusText");
        break;
    case ModelState::Case::none:
        shown = symbolLabel("cpu",
                            app_.installed().empty()
                                ? "No model yet. Download the recommended one below."
                                : "Choose a model below.",
                            palette().color(QPalette::WindowText), TextStyle::body, status_);
        shown->findChild<QLabel*>("symbolTitle")->setObjectName("statusText");
        break;
    }
    layout->addWidget(shown);
    // Shown now, not on the next turn of the event loop, so the sheet's height counts it.
    shown->show();
    // The status block's height differs from case to case, so the sheet's height is worked out
    // again.
    fitHeight();
}

void ModelSheet::rebuildRows() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Clearing the name means a lookup such as "use:<id>" finds only the new row's widget,
            // not the old one still awaiting deletion.
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        delete item;
    }
    for (const ListedModel& model : app_.listed()) {
        // Every release gets its row followed by a divider, the last one included, and every row
        // is given the same recommendation.
        for (QWidget* part : {row(model, app_.recommended(std::nullopt)),
                              static_cast<QWidget*>(divider(rows_->parentWidget()))}) {
            rows_->addWidget(part);
            part->show();
        }
    }
    // The stretch keeps the rows at the top when the scroll area is taller than they are.
    rows_->addStretch(1);
    // The list is as tall as its rows, up to 320.
    rows_->activate();
    // activate() brings totalSizeHint up to date with the new rows; rows totalling 500 give a list
    // 320 units tall that scrolls.
    listHeight_ = std::min(Appearance::length(320), rows_->totalSizeHint().height());
    scroll_->setFixedHeight(listHeight_);
    fitHeight();
}

QWidget* ModelSheet::row(const ListedModel& model, const std::optional<std::string>& recommended) {
    const std::string id = model.id();
    const QString qid = QString::fromStdString(id);
    auto* holder = new QWidget(rows_->parentWidget());
    // Object names carry the release's id, so each row and its button can be found by id.
    holder->setObjectName("modelRow:" + qid);
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(Appearance::margins(0, 10, 0, 10));
    line->setSpacing(Appearance::length(12));

    auto* details = new QVBoxLayout;
    details->setSpacing(Appearance::length(3));
    auto* title = new QHBoxLayout;
    title->setSpacing(Appearance::length(6));
    auto* name = new QLabel(QString::fromStdString(model.name), holder);
    name->setTextFormat(Qt::PlainText);
    name->setFont(Appearance::font(TextStyle::body, QFont::Medium));
    title->addWidget(name);
    if (recommended && *recommended == id) {
        auto* badge = new QLabel("Recommended for this computer", holder);
        badge->setObjectName("recommendedBadge");
        badge->setFont(Appearance::font(TextStyle::caption2, QFont::DemiBold));
        QFontMetrics metrics(badge->font());
        // A height of one line plus 2 and a radius of half that give the badge round ends.
        badge->setFixedHeight(metrics.height() + 2);
        badge->setStyleSheet(QString("QLabel { color: %3; background: %1; border-radius: %2px; "
                                     "padding: 1px 6px; }")
                                 .arg(Appearance::css(MereColor::forPalette(palette())))
                                 .arg((metrics.height() + 2) / 2)
                                 // White does not read on the light green of dark appearances.
                                 .arg(Appearance::isDark(palette()) ? "#102018" : "white"));
        title->addWidget(badge);
    }
    title->addStretch(1);
    details->addLayout(title);

    auto* detailLine = text(detailsLine(model), TextStyle::caption, holder);
    detailLine->setObjectName("detailsLine");
    tint(detailLine, Appearance::secondary(palette()));
    // Two lines plus two pixels at most, so a long blurb is cut off after its second line.
    detailLine->setMaximumHeight(QFontMetrics(detailLine->font()).lineSpacing() * 2 + 2);
    details->addWidget(detailLine);

    bool fitting = fits(model, app_.ramGB());
    if (!fitting) {
        auto* needs =
            text(QString("Needs %1 GB of memory.").arg(*model.tier), TextStyle::caption, holder);
        needs->setObjectName("needsLine");
        tint(needs, Appearance::orange(palette()));
        details->addWidget(needs);
    }
    line->addLayout(details, 1);

    const ModelState& state = app_.model();
    // A row is in use only when the model is ready and either its verified listed release or the
    // app's active ID matches this id.
    bool inUse = state.isReady() && ((state.check->listed && state.check->listed->id() == id) ||
                                     (app_.activeModelID() && *app_.activeModelID() == id));
    const auto& installed = app_.installed();
    if (inUse) {
        QWidget* label = symbolLabel("checkmark.circle.fill", "In use",
                                     StatusColors::green(palette()), TextStyle::callout, holder);
        label->setObjectName("inUse:" + qid);
        line->addWidget(label, 0, Qt::AlignVCenter);
    } else if (std::find(installed.begin(), installed.end(), id) != installed.end()) {
        auto* use = new QPushButton("Use", holder);
        use->setObjectName("use:" + qid);
        use->setAutoDefault(false);
        connect(use, &QPushButton::clicked, this, [this, id] {
            // Focus goes to Done before the action, because the rebuild that follows a model
            // change replaces this button.
            done_->setFocus();
            app_.useInstalled(id);
        });
        line->addWidget(use, 0, Qt::AlignVCenter);
    } else {
        auto* download = new QPushButton("Download", holder);
        download->setObjectName("download:" + qid);
        download->setAutoDefault(false);
        // A release that doesn't fit this computer's memory can't be downloaded, though its row
        // still shows.
        download->setEnabled(fitting);
        connect(download, &QPushButton::clicked, this, [this, id] {
            done_->setFocus();
            app_.download(id);
        });
        line->addWidget(download, 0, Qt::AlignVCenter);
    }
    return holder;
}

void ModelSheet::pickFolder() {
    // The picker blocks until the user chooses or cancels; cancelling leaves the model as it was.
    std::optional<std::filesystem::path> folder = picker_(this);
    // Whatever the picker did with the keyboard, Return in the sheet now means Done: some
    // desktops press a focused button with Return, which would open the picker again.
    done_->setFocus();
    if (folder) app_.chooseModel(*folder);
}

void ModelSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Reading once on show means the rows are current at once, not only after the first two-second
    // tick.
    app_.refreshInstalled();
    tick_.start();
}

void ModelSheet::hideEvent(QHideEvent* event) {
    tick_.stop();
    QDialog::hideEvent(event);
}

void ModelSheet::restyle() {
    for (QLabel* label : secondaryLabels_)
        tint(label, Appearance::secondary(palette()));
    if (auto* link = findChild<QPushButton*>("useModelFolder")) {
        QPalette linkPalette = link->palette();
        // The folder link's text is drawn in ButtonText, which is set to the accent for the
        // current palette.
        linkPalette.setColor(QPalette::ButtonText, MereColor::forPalette(palette()));
        link->setPalette(linkPalette);
    }
}

void ModelSheet::fitHeight() {
    // The list is first set back to its full height and laid out again, so a height shrunk earlier
    // doesn't lower the measurement.
    layout()->activate();
    scroll_->setFixedHeight(listHeight_);
    layout()->activate();
    // The wrapped labels' height depends on the fixed width, so height-for-width is used when the
    // layout supports it.
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                               : layout()->totalSizeHint().height();
    // On a short screen the list of models gives up rows (it scrolls) so the sheet still fits.
    const int room = ScreenFit::sheetHeight(parentWidget());
    if (height > room) {
        // The list gives up only the overflow, but never goes below 80 units. With room 500 and
        // height 620 it drops from 320 to 200 and the sheet is 500; a larger overflow can leave
        // the sheet taller than the room.
        const int list = std::max(Appearance::length(80), listHeight_ - (height - room));
        scroll_->setFixedHeight(list);
        height -= listHeight_ - list;
    }
    setFixedHeight(height);
}

void ModelSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Colours are set into pixmaps, style sheets and tints when widgets are made, so a palette
    // change restyles and rebuilds everything.
    if (event->type() == QEvent::PaletteChange) {
        restyle();
        rebuildStatus();
        rebuildRows();
    }
}

} // namespace haldimere::desktop
