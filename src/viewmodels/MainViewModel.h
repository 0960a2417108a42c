#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace halvane {

class AppState;
class BatteryGuardService;
class ModelContext;
class VMRecord;

// The library window's own state: the selected VM and whether its detail or the empty state
// shows, the sidebar's refresh token, and the application-wide banners above the detail
// column. Lives on the GUI thread.
class MainViewModel final : public QObject
{
    Q_OBJECT

public:
    // One banner above the detail column, top first.
    struct Banner
    {
        enum class Kind { error, warning };
        Kind kind = Kind::error;
        QString message;
        // The banner offers its action only with a label.
        std::optional<QString> actionLabel;

        bool operator==(const Banner &) const = default;
    };

    // Pointers must outlive the model. A null battery guard means the application state's.
    struct Dependencies
    {
        AppState *appState = nullptr; // required
        BatteryGuardService *batteryGuard = nullptr;
        // The library store's context, watched so a deleted selection falls back to the
        // empty state at once; may be null.
        ModelContext *modelContext = nullptr;
    };

    explicit MainViewModel(Dependencies dependencies, QObject *parent = nullptr);
    ~MainViewModel() override;

    const std::shared_ptr<VMRecord> &selectedVM() const { return m_selectedVM; }
    void setSelectedVM(std::shared_ptr<VMRecord> vm);
    // The selection is shown while it is still in the library store; otherwise the empty
    // state is.
    bool showsSelectedVM() const;

    // Handed to the sidebar; a new one asks it to reload its list. It changes with every new
    // revision of the VM list's membership, never on its own.
    QUuid sidebarRefreshToken() const { return m_sidebarRefreshToken; }

    QList<Banner> banners() const;
    // The action of the banner at `index` in banners(); nothing for a banner without one.
    void triggerBannerAction(int index);

    static QString virtualizationUnavailableText();

Q_SIGNALS:
    void bannersChanged();
    // The selection changed, or whether it can still be shown.
    void contentChanged();
    void sidebarRefreshTokenChanged(const QUuid &token);

private:
    Dependencies m_deps;
    std::shared_ptr<VMRecord> m_selectedVM;
    bool m_showsSelectedVM = false;
    QUuid m_sidebarRefreshToken = QUuid::createUuid();

    void refreshContent();
};

} // namespace halvane
