#pragma once

class QWidget;

namespace halvane {

// The gallery's page: every design-system component and every standard control the windows
// use, each in its states, on the window and on a card. `window` parents the sample sheet.
QWidget *designGalleryPage(QWidget *window);

} // namespace halvane
