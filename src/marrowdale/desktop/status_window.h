#pragma once
// The status window: header with "Sync Now" and "Refresh", the server-URL row, and either
// the empty state or the messages, the status summary, the endpoint indicators, the
// table of client settings and the footer. It shows the model and redraws on each change.

#include <cstdint>

#include <QColor>
#include <QWidget>

#include "marrowdale/desktop/client_status_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QVBoxLayout;

namespace marrowdale::desktop {

/// Colours of the window.
namespace StatusColors {
QColor green();
QColor orange();
QColor red();
QColor secondary();
QColor forSyncState(client::ClientSyncState state);
QColor forEndpointState(client::EndpointConnectionState state);
}  // namespace StatusColors

/// Title, colour and description of a sync state's badge.
struct StateBadge {
    QString title;
    QColor color;
    QString description;
    static StateBadge of(client::ClientSyncState state);
};

/// "cannot connect" and the other endpoint state texts.
QString endpointStateText(client::EndpointConnectionState state);
/// The latency in milliseconds, " ms - " and the message; the message alone without a latency.
QString endpointDetail(const client::EndpointConnectionStatus& status);

class StatusWindow : public QWidget {
public:
    explicit StatusWindow(ClientStatusModel& model, QWidget* parent = nullptr);
    /// Stops listening to the model, which may outlive the window.
    ~StatusWindow() override;
    StatusWindow(const StatusWindow&) = delete;
    StatusWindow& operator=(const StatusWindow&) = delete;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void renderSnapshot(const client::ClientStatusSnapshot& snapshot);
    QWidget* buildHeader();
    QWidget* buildServerRow();
    QWidget* buildEmptyState();
    QWidget* buildContent();
    QWidget* endpointIndicator(const client::EndpointConnectionStatus& status, const QString& objectName);

    ClientStatusModel& model_;
    std::uint64_t observer_ = 0;
    bool shown_ = false;
    QPushButton* syncButton_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QLineEdit* serverField_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* syncMessage_ = nullptr;
    QLabel* controlMessage_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* stateDescription_ = nullptr;
    QLabel* serverRelease_ = nullptr;
    QLabel* clientRelease_ = nullptr;
    QLabel* defaults_ = nullptr;
    QLabel* lastCheck_ = nullptr;
    QWidget* indicators_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* minecraftPath_ = nullptr;
    QLabel* databasePath_ = nullptr;
    QLabel* errorMessage_ = nullptr;
};

}  // namespace marrowdale::desktop
