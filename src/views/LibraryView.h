#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>

class QSplitter;
class QVBoxLayout;

namespace halvane {

class VMMenuCommands;

class AppState;
class EmptyStateView;
class HvBanner;
class MainViewModel;
class ModelContext;
class VMRecord;
class VMSidebarView;

// The VM library: the sidebar on the left and, on the right, the application-wide banners
// above the selected VM's detail pane or the empty state.
class LibraryView final : public QWidget
{
    Q_OBJECT

public:
    // Builds the detail pane of one VM; the view takes ownership of the widget.
    using DetailFactory = std::function<QWidget *(const std::shared_ptr<VMRecord> &vm)>;

    // Pointers must outlive the view.
    struct Dependencies
    {
        AppState *appState = nullptr;         // required
        ModelContext *modelContext = nullptr; // required: the library store's main context
        // The detail pane; a label with the VM's name when empty.
        DetailFactory detailFactory;
        std::function<void(const QUuid &vmID)> openDisplay;
        // The window's Virtual Machine menu: emptied while no detail pane shows. May be null.
        VMMenuCommands *menuCommands = nullptr;
    };

    explicit LibraryView(Dependencies dependencies, QWidget *parent = nullptr);
    ~LibraryView() override;

    MainViewModel &viewModel() const { return *m_viewModel; }
    VMSidebarView *sidebar() const { return m_sidebar; }
    // The banners shown, top first.
    QList<HvBanner *> banners() const;
    // The empty state while it shows, else null.
    EmptyStateView *emptyState() const;
    // The detail pane while it shows, else null.
    QWidget *detailPane() const;

private:
    void rebuildBanners();
    void rebuildContent();

    Dependencies m_deps;
    std::unique_ptr<MainViewModel> m_viewModel;
    QSplitter *m_splitter;
    VMSidebarView *m_sidebar;
    QWidget *m_bannerHost;
    QVBoxLayout *m_bannerLayout;
    QWidget *m_contentHost;
    QPointer<QWidget> m_content;
    std::shared_ptr<VMRecord> m_contentVM;
    bool m_showsDetail = false;
};

} // namespace halvane
