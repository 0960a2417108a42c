/*
 * Builds the view model first and the view state over it, and points every environment hook at a
 * recording member, so a test reads back what the state asked for. show() binds the model to the
 * service and context; settle() and drive() then run the simulated engine until loading ends.
 * Teardown order matters: the state goes first, then the model it was built over, and only then
 * does the engine finish its remaining work.
 */
#pragma once

// The sidebar's view model and view state over the VM service fixture (the simulated engine,
// a real library store on disk), with their own activity registry, operation gate, review
// counter, sandbox service, clipboard, file revealer and display opener that record their use.

#include "services/app/ReviewPromptService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMSidebarViewModel.h"
#include "viewmodels/VMSidebarViewState.h"

#include <QCoreApplication>

namespace halvane::test {

class RecordingPlainTextClipboard final : public PlainTextClipboard
{
public:
    void replaceWithPlainText(const QString &text) override { texts.append(text); }
    QStringList texts;
};

class RecordingFileRevealer final : public FileRevealing
{
public:
    void reveal(const QString &path) override { paths.append(path); }
    QStringList paths;
};

class SidebarStateFixture
{
public:
    // Members initialise in declaration order, so service and registry exist before review,
    // sandboxes and model use them; review reads the time through the lambda from the fixture's
    // clock.
    SidebarStateFixture()
        : review(service.defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                 [this] { return service.under->clock().now(); }),
          sandboxes(*service.service, service.under->clock()),
          model(std::make_unique<VMSidebarViewModel>(service.settings, &review, &registry))
    {
        model->setOperationGate(&service.gate);
        VMSidebarViewState::Environment environment;
        environment.modelContext = &service.context();
        environment.userDefaults = &service.defaults;
        // Displays are only recorded, in the order they were asked for.
        environment.openDisplay = [this](const QUuid &id) { openedDisplays.append(id); };
        // The hook is called on each use, so a test that sets hasSandboxService to false sees the
        // state get no sandbox service without rebuilding anything.
        environment.sandboxService = [this]() -> EphemeralSandboxServicing * {
            return hasSandboxService ? &sandboxes : nullptr;
        };
        environment.clipboard = &clipboard;
        environment.revealer = &revealer;
        environment.clock = &service.under->clock();
        state = std::make_unique<VMSidebarViewState>(*model, std::move(environment));
    }

    // The state holds a reference to *model, so it is reset before the model; settling afterwards
    // runs work still queued on the engine once both are gone.
    ~SidebarStateFixture()
    {
        state.reset();
        model.reset();
        service.under->settle();
    }

    // Binds the model the way the sidebar does when it is shown.
    void show()
    {
        model->configure(service.service.get());
        model->setModelContext(&service.context());
        settle();
    }

    void settle()
    {
        // Runs the simulated engine until the model stops loading, then lets remaining work finish
        // and delivers queued Qt events, so model and state reflect the result.
        service.under->driveUntil([this] { return !model->isLoading(); });
        service.under->settle();
        QCoreApplication::processEvents();
    }

    template<typename T>
    T drive(Task<T> &&task)
    {
        // Drives the task to completion on the fixture's engine, then settles before handing back
        // its result, so the caller checks an up-to-date model and state.
        T result = service.under->drive(task);
        settle();
        return result;
    }
    void drive(Task<void> &&task)
    {
        service.under->drive(task);
        settle();
    }

    VMServiceFixture service;
    VMActivityRegistry registry;
    ReviewPromptService review;
    EphemeralSandboxService sandboxes;
    bool hasSandboxService = true;
    RecordingPlainTextClipboard clipboard;
    RecordingFileRevealer revealer;
    QList<QUuid> openedDisplays;
    std::unique_ptr<VMSidebarViewModel> model;
    std::unique_ptr<VMSidebarViewState> state;
};

} // namespace halvane::test
