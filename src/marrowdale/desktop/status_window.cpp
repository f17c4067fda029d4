/*
 * Draws the client's sync status and turns button clicks and typing into calls on the model. The
 * constructor builds the widgets once, then registers an observer that calls render() on model
 * changes, so data flows one way: the user acts on the model, and the model's state is drawn back.
 * render() updates the controls and messages and picks the empty page or the content page;
 * renderSnapshot() fills the content page. The free functions at the top map states to texts and
 * colours. The model is held by reference and must outlive the window.
 */
#include "marrowdale/desktop/status_window.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

namespace marrowdale::desktop {

using client::ClientSyncState;
using client::EndpointConnectionState;

namespace StatusColors {
QColor green() { return QColor(0x2e, 0x9d, 0x3a); }
QColor orange() { return QColor(0xf0, 0x8a, 0x00); }
QColor red() { return QColor(0xd7, 0x26, 0x1e); }
QColor secondary() { return QColor(0x6e, 0x6e, 0x73); }

// Takes the colour from the badge table, so a state's colour is defined in one place.
QColor forSyncState(ClientSyncState state) { return StateBadge::of(state).color; }

// The cannotConnect case leaves the switch and shares the final return, so a value outside the
// enumerators would also be shown in red.
QColor forEndpointState(EndpointConnectionState state) {
    switch (state) {
        case EndpointConnectionState::connected:
            return green();
        case EndpointConnectionState::degraded:
            return orange();
        case EndpointConnectionState::cannotConnect:
            break;
    }
    return red();
}
}  // namespace StatusColors

// Repair Needed doubles as the fallback: its case breaks out to the last return, which a value
// outside the enumerators would reach too. With no default label, a compiler that warns about
// unhandled enumerators can point here when a state is added.
StateBadge StateBadge::of(ClientSyncState state) {
    switch (state) {
        case ClientSyncState::synced:
            return {"Synced", StatusColors::green(), "All synced. No downloads required."};
        case ClientSyncState::updateAvailable:
            return {"Update Available", StatusColors::orange(), "A newer server release is available."};
        case ClientSyncState::offline:
            return {"Server Offline", StatusColors::red(), "Cannot reach the release server."};
        case ClientSyncState::repairNeeded:
            break;
    }
    return {"Repair Needed", StatusColors::red(), "Local files need repair. Sync Now will verify and fix them."};
}

// Falls back to "cannot connect" in the same way as forEndpointState() falls back to red, so text
// and colour agree for every value.
QString endpointStateText(EndpointConnectionState state) {
    switch (state) {
        case EndpointConnectionState::connected:
            return "connected";
        case EndpointConnectionState::degraded:
            return "degraded";
        case EndpointConnectionState::cannotConnect:
            break;
    }
    return "cannot connect";
}

QString endpointDetail(const client::EndpointConnectionStatus& status) {
    const QString message = QString::fromStdString(status.message);
    // Tests whether a latency is present, not its size, so a measured 0 still reads "0 ms - ...".
    // With 12 and the message "ready" the result is "12 ms - ready".
    if (status.latencyMS) {
        return QString::number(*status.latencyMS) + " ms - " + message;
    }
    return message;
}

namespace {

// Padding of the state badge around its title.
constexpr int kBadgePaddingH = 10;
// Both paddings go into the badge's style sheet and into its minimum size in renderSnapshot();
// sharing the constants keeps the two in step.
constexpr int kBadgePaddingV = 6;

// Changes a copy of the widget's palette and sets it back, which leaves the other colour roles as
// they were. Labels draw with WindowText and entry fields with Text, so both roles are set.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* makeLabel(const QString& text, const QString& objectName, bool selectable = false) {
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return label;
}

// Takes the font by value, so the caller must set the result on its widget. A font sized in pixels
// reports a point size of -1; its size is then kept and just the weight changes. For example, 10
// pt with factor 0.85 gives 8.5 pt.
QFont scaled(QFont font, double factor, bool bold) {
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    }
    font.setBold(bold);
    return font;
}

QLabel* secondaryLabel(const QString& text) {
    auto* label = new QLabel(text);
    setTextColor(label, StatusColors::secondary());
    return label;
}

// Writes a colour for a Qt style sheet with alpha as an integer from 0 to 255, cut down rather
// than rounded: 0.16 * 255 = 40.8 becomes 40. Alpha is expected between 0 and 1.
QString rgba(const QColor& color, double alpha) {
    return QString("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(static_cast<int>(alpha * 255));
}

// Empties a layout but keeps the layout itself for refilling. takeAt() hands over the item, and
// deleting an item does not delete its widget, so both are deleted here. Stretches have no widget
// and lose just their item. Widgets inside a nested layout would not be deleted, so this suits
// rows whose widgets are direct items.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            delete widget;
        }
        delete item;
    }
}

}  // namespace

StatusWindow::StatusWindow(ClientStatusModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setWindowTitle("Marrowdale Client");
    // The 22 on each side matches the root layout's margins, which leaves at least 820 by 560 for
    // the parts inside: 864 by 604 in all.
    setMinimumSize(820 + 2 * 22, 560 + 2 * 22);
    resize(920, 640);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(22, 22, 22, 22);
    root->setSpacing(18);
    root->addWidget(buildHeader());
    root->addWidget(buildServerRow());
    stack_ = new QStackedWidget;
    // The order of the pages matters: render() selects the empty state as index 0 and the
    // scrolling content, added below, as index 1.
    stack_->addWidget(buildEmptyState());
    // The status parts scroll when the window is shorter than they are.
    auto* scroll = new QScrollArea;
    scroll->setObjectName("contentScroll");
    // Lets the content grow with the viewport; without it the content would stay at its own size
    // and the table could not use the spare room.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildContent());
    stack_->addWidget(scroll);
    root->addWidget(stack_, 1);

    // Registered after all the builders have run, because render() uses the widget pointers they
    // set. The direct call that follows draws the model's present state without waiting for a
    // change.
    observer_ = model_.observe([this](ModelProperty) { render(); });
    render();
}

// The observer holds this window's pointer, so it must be gone before the widgets are destroyed.
// The model has to be alive at this point, which is why the application resets the window before
// the model.
StatusWindow::~StatusWindow() { model_.unobserve(observer_); }

void StatusWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window gets a show event again after being hidden, so the flag limits the first check and
    // the start of the watcher to the first showing. Building a window without showing it starts
    // neither.
    if (!shown_) {
        shown_ = true;
        model_.refresh();
        model_.startControlWatcher();
    }
}

// Builds the title block and the two action buttons. The buttons are kept as members because
// render() disables them while their action runs; a disabled button also ignores its shortcut, so
// Ctrl+S and Ctrl+R are held back along with the clicks.
QWidget* StatusWindow::buildHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = makeLabel("Marrowdale Client", "title");
    title->setFont(scaled(title->font(), 2.0, true));
    auto* subtitle = makeLabel("Read-only sync status", "subtitle");
    setTextColor(subtitle, StatusColors::secondary());
    titles->addWidget(title);
    titles->addWidget(subtitle);
    row->addLayout(titles);
    row->addStretch(1);

    syncButton_ = new QPushButton("Sync Now");
    syncButton_->setObjectName("syncNowButton");
    syncButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    syncButton_->setToolTip("Verify and install the server's current release (Ctrl+S)");
    connect(syncButton_, &QPushButton::clicked, this, [this] { model_.syncNow(); });

    refreshButton_ = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), "Refresh");
    refreshButton_->setObjectName("refreshButton");
    refreshButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    refreshButton_->setToolTip("Check the status again (Ctrl+R)");
    connect(refreshButton_, &QPushButton::clicked, this, [this] { model_.refresh(); });

    row->addWidget(syncButton_);
    row->addWidget(refreshButton_);
    return header;
}

QWidget* StatusWindow::buildServerRow() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    serverField_ = new QLineEdit;
    serverField_->setObjectName("serverURLField");
    serverField_->setPlaceholderText("Server URL");
    serverField_->setClearButtonEnabled(false);
    // textEdited fires for the user's edits but not for setText(), so when render() writes the
    // model's URL into the field it does not come back here as a new edit.
    connect(serverField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setServerURL(text.toStdString()); });
    auto* use = new QPushButton("Use");
    use->setObjectName("useButton");
    use->setToolTip("Use this server for checks and syncs");
    // Passes no text, since each edit has already been handed to the model by the connection
    // above.
    connect(use, &QPushButton::clicked, this, [this] { model_.applyServerURL(); });
    row->addWidget(serverField_, 1);
    row->addWidget(use);
    return box;
}

QWidget* StatusWindow::buildEmptyState() {
    auto* empty = new QWidget;
    empty->setObjectName("emptyState");
    auto* column = new QVBoxLayout(empty);
    // This stretch and the equal one at the end share the spare height, which keeps the icon and
    // texts vertically centred.
    column->addStretch(1);
    auto* icon = new QLabel;
    icon->setObjectName("emptyIcon");
    icon->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(40, 40));
    icon->setAlignment(Qt::AlignHCenter);
    auto* title = makeLabel("No status yet", "emptyTitle");
    title->setFont(scaled(title->font(), 1.4, true));
    title->setAlignment(Qt::AlignHCenter);
    auto* description = makeLabel(
        "Refresh reads the server release, local release marker, defaults health, and writes a local DuckDB "
        "status row.",
        "emptyDescription");
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    setTextColor(description, StatusColors::secondary());
    column->addWidget(icon);
    column->addWidget(title);
    column->addWidget(description);
    column->addStretch(1);
    return empty;
}

// Builds the content page with empty values; renderSnapshot() and render() fill it in later.
// Widgets made without a parent here are adopted through the layouts, so the window ends up owning
// them and the members are plain pointers.
QWidget* StatusWindow::buildContent() {
    auto* content = new QWidget;
    content->setObjectName("content");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    // Release IDs, messages and paths are made selectable so that the user can copy them.
    syncMessage_ = makeLabel("", "syncMessage", true);
    controlMessage_ = makeLabel("", "controlMessage", true);
    column->addWidget(syncMessage_);
    column->addWidget(controlMessage_);

    auto* summary = new QWidget;
    auto* grid = new QGridLayout(summary);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(10);
    badge_ = makeLabel("", "stateBadge");
    stateDescription_ = makeLabel("", "stateDescription");
    stateDescription_->setFont(scaled(stateDescription_->font(), 1.0, true));
    serverRelease_ = makeLabel("", "serverRelease", true);
    clientRelease_ = makeLabel("", "clientRelease", true);
    defaults_ = makeLabel("", "defaultsValue");
    lastCheck_ = makeLabel("", "lastCheck");
    // Left alignment keeps the badge at its own width; otherwise it would be spread over the whole
    // first column, which is as wide as its longest entry.
    grid->addWidget(badge_, 0, 0, Qt::AlignLeft);
    grid->addWidget(stateDescription_, 0, 1);
    grid->addWidget(secondaryLabel("Server Release"), 1, 0);
    grid->addWidget(serverRelease_, 1, 1);
    grid->addWidget(secondaryLabel("Client Release"), 2, 0);
    grid->addWidget(clientRelease_, 2, 1);
    grid->addWidget(secondaryLabel("Defaults"), 3, 0);
    grid->addWidget(defaults_, 3, 1);
    grid->addWidget(secondaryLabel("Last Check"), 4, 0);
    grid->addWidget(lastCheck_, 4, 1);
    // Gives extra width to the value column, so the captions stay narrow.
    grid->setColumnStretch(1, 1);
    column->addWidget(summary);

    // Starts as an empty row. renderSnapshot() casts this widget's layout to QHBoxLayout, so the
    // layout type must be changed in both places.
    indicators_ = new QWidget;
    indicators_->setObjectName("indicators");
    auto* indicatorRow = new QHBoxLayout(indicators_);
    indicatorRow->setContentsMargins(0, 0, 0, 0);
    indicatorRow->setSpacing(12);
    column->addWidget(indicators_);

    table_ = new QTableWidget(0, 5);
    table_->setObjectName("defaultsTable");
    table_->setHorizontalHeaderLabels({"Status", "Default", "Desired", "Observed", "Source"});
    table_->setMinimumHeight(230);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(true);
    // Desired and observed values take at most two lines.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row height follows the table's font: with a line spacing of 16 pixels it is 2 * 16 + 8 =
    // 40. Rows have a fixed height, so longer text is cut with an ellipsis instead of making the
    // row taller.
    table_->verticalHeader()->setDefaultSectionSize(2 * QFontMetrics(table_->font()).lineSpacing() + 8);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    // The table alone has a stretch factor in this column, so it takes the height left over by the
    // other parts.
    column->addWidget(table_, 1);

    auto* footer = new QWidget;
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(0, 0, 0, 0);
    footerColumn->setSpacing(5);
    minecraftPath_ = makeLabel("", "minecraftPath", true);
    databasePath_ = makeLabel("", "databasePath", true);
    errorMessage_ = makeLabel("", "errorMessage", true);
    errorMessage_->setWordWrap(true);
    for (QLabel* label : {minecraftPath_, databasePath_}) {
        label->setFont(scaled(label->font(), 0.85, false));
        setTextColor(label, StatusColors::secondary());
    }
    errorMessage_->setFont(scaled(errorMessage_->font(), 0.85, false));
    setTextColor(errorMessage_, StatusColors::red());
    footerColumn->addWidget(minecraftPath_);
    footerColumn->addWidget(databasePath_);
    footerColumn->addWidget(errorMessage_);
    column->addWidget(footer);
    return content;
}

// Builds a new box for one endpoint: a coloured dot, the label with its state text, and a detail
// line. The caller puts it in a layout, which takes over ownership.
QWidget* StatusWindow::endpointIndicator(const client::EndpointConnectionStatus& status, const QString& objectName) {
    const QColor color = StatusColors::forEndpointState(status.state);
    auto* box = new QWidget;
    box->setObjectName(objectName);
    // Has a plain QWidget paint the background given in its style sheet. The "#name" selector
    // limits that background to the box, so the labels inside do not each get their own; it
    // depends on the object name set above.
    box->setAttribute(Qt::WA_StyledBackground, true);
    box->setStyleSheet(QString("#%1 { background-color: %2; border-radius: 6px; }")
                           .arg(objectName, rgba(QColor(0xe5, 0xe5, 0xea), 0.6)));
    box->setToolTip(QString::fromStdString(status.message));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    auto* dot = new QLabel;
    dot->setObjectName("dot");
    // A 10 pixel square with a corner radius of 5 comes out as a circle; change both numbers
    // together.
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(QString("background-color: %1; border-radius: 5px;").arg(color.name()));
    row->addWidget(dot, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    auto* label = makeLabel(QString::fromStdString(status.label), "label");
    label->setFont(scaled(label->font(), 1.0, true));
    auto* state = makeLabel(endpointStateText(status.state), "stateText");
    state->setFont(scaled(state->font(), 0.85, false));
    setTextColor(state, color);
    top->addWidget(label);
    top->addWidget(state);
    top->addStretch(1);
    auto* detail = makeLabel("", "detail");
    detail->setFont(scaled(detail->font(), 0.85, false));
    setTextColor(detail, StatusColors::secondary());
    const QString full = endpointDetail(status);
    // Keeps the uncut text on the label, because the visible text may be shortened and the tooltip
    // holds the message without the latency.
    detail->setProperty("fullText", full);
    // Measured with the label's font, so the smaller font has to be set first. Cutting in the
    // middle at 320 pixels keeps the latency at the start and the end of the message readable.
    detail->setText(QFontMetrics(detail->font()).elidedText(full, Qt::ElideMiddle, 320));
    texts->addLayout(top);
    texts->addWidget(detail);
    row->addLayout(texts);
    return box;
}

void StatusWindow::render() {
    // Buttons and URL are updated before the snapshot is looked at, so they are right on the empty
    // page as well.
    syncButton_->setEnabled(!model_.isSyncing());
    refreshButton_->setEnabled(!model_.isRefreshing());
    const QString url = QString::fromStdString(model_.serverURL());
    // setText() moves the cursor to the end. While the user types, the model normally holds the
    // same text already, and skipping the call leaves the cursor where it is.
    if (serverField_->text() != url) {
        serverField_->setText(url);
    }
    const auto& snapshot = model_.snapshot();
    // Without a snapshot the content page is not touched. Messages are on that page, so they are
    // not visible until a first snapshot exists.
    if (!snapshot) {
        stack_->setCurrentIndex(0);
        return;
    }
    stack_->setCurrentIndex(1);

    const auto& sync = model_.syncMessage();
    // A hidden label takes no room in the layout. Its old text may stay, since it is set again
    // before the label is next shown with a message.
    syncMessage_->setVisible(sync.has_value());
    if (sync) {
        syncMessage_->setText(QString::fromStdString(*sync));
        // The colour is derived from the message text itself: failures are red, anything else is
        // grey.
        setTextColor(syncMessage_, ClientStatusModel::isFailureSyncMessage(*sync) ? StatusColors::red()
                                                                                   : StatusColors::secondary());
    }
    const auto& control = model_.controlMessage();
    controlMessage_->setVisible(control.has_value());
    if (control) {
        controlMessage_->setText(QString::fromStdString(*control));
        setTextColor(controlMessage_, ClientStatusModel::isFailureControlMessage(*control)
                                          ? StatusColors::red()
                                          : StatusColors::secondary());
    }
    renderSnapshot(*snapshot);
}

// Redraws the whole content page from one snapshot. Labels and table are reused, while the
// endpoint boxes are rebuilt.
void StatusWindow::renderSnapshot(const client::ClientStatusSnapshot& snapshot) {
    const StateBadge badge = StateBadge::of(snapshot.state);
    badge_->setText(badge.title);
    badge_->setFont(scaled(QApplication::font(), 1.0, true));
    // The style sheet lists vertical padding before horizontal, hence V for %3 and H for %4. The
    // background is the badge's own colour at low opacity.
    badge_->setStyleSheet(QString("QLabel { color: %1; background-color: %2; border-radius: 6px; "
                                  "padding: %3px %4px; }")
                              .arg(badge.color.name(), rgba(badge.color, 0.16))
                              .arg(kBadgePaddingV)
                              .arg(kBadgePaddingH));
    // The whole title and its padding, whatever the font and however narrow the window:
    // the grid may not squeeze the badge below that.
    const QFontMetrics metrics(badge_->font());
    // Needs the bold font set above, since bold text is wider. A title 100 pixels wide gives 100 +
    // 2 * 10 + 2 = 122 pixels; a font height of 16 gives 16 + 2 * 6 = 28.
    badge_->setMinimumSize(metrics.horizontalAdvance(badge.title) + 2 * kBadgePaddingH + 2,
                           metrics.height() + 2 * kBadgePaddingV);
    badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    stateDescription_->setText(badge.description);
    // A snapshot without a server release ID reads "offline", whatever its state; a missing local
    // one reads "not installed".
    serverRelease_->setText(QString::fromStdString(snapshot.serverReleaseID.value_or("offline")));
    clientRelease_->setText(QString::fromStdString(snapshot.localReleaseID.value_or("not installed")));
    defaults_->setText(snapshot.defaultsOK() ? "OK" : "Needs attention");
    lastCheck_->setText(QString::fromStdString(snapshot.checkedAt));

    auto* row = static_cast<QHBoxLayout*>(indicators_->layout());
    // Removes the previous boxes and the trailing stretch, so all three items are added again. No
    // pointer to an indicator may be kept across a redraw.
    clearLayout(row);
    row->addWidget(endpointIndicator(snapshot.nginx, "nginxIndicator"));
    row->addWidget(endpointIndicator(snapshot.webTransport, "webTransportIndicator"));
    row->addStretch(1);

    // Shrinking the count deletes the surplus rows with their items. In the rows that stay,
    // setItem() takes ownership of the new item and deletes the one it replaces.
    table_->setRowCount(static_cast<int>(snapshot.defaultsHealth.size()));
    for (int r = 0; r < static_cast<int>(snapshot.defaultsHealth.size()); ++r) {
        const auto& health = snapshot.defaultsHealth[static_cast<std::size_t>(r)];
        QString status = QString::fromStdString(client::rawValue(health.status));
        // Makes the raw status readable: "a_b" is shown as "a b". The colour below uses the
        // enumerator, not this text.
        status.replace('_', ' ');
        auto* statusItem = new QTableWidgetItem(status);
        statusItem->setForeground(health.status == client::ClientDefaultStatus::ok ? StatusColors::green()
                                                                                  : StatusColors::orange());
        auto* sourceItem = new QTableWidgetItem(QString::fromStdString(health.source));
        sourceItem->setForeground(StatusColors::secondary());
        table_->setItem(r, 0, statusItem);
        table_->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(health.label)));
        table_->setItem(r, 2, new QTableWidgetItem(QString::fromStdString(health.desiredValue)));
        table_->setItem(r, 3, new QTableWidgetItem(QString::fromStdString(health.observedValue)));
        table_->setItem(r, 4, sourceItem);
    }

    minecraftPath_->setText("Minecraft: " + QString::fromStdString(snapshot.minecraftDirectory));
    databasePath_->setText("Local DuckDB: " + QString::fromStdString(snapshot.localDatabase));
    // Unlike the two messages in render(), the error text is also cleared when there is none, so
    // no old error remains in the hidden label.
    errorMessage_->setVisible(snapshot.errorMessage.has_value());
    errorMessage_->setText(QString::fromStdString(snapshot.errorMessage.value_or("")));
}

}  // namespace marrowdale::desktop
