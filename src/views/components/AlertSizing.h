#pragma once

class QMessageBox;

namespace halvane {

// Makes every text of `box` plain (names, paths and error texts come from outside) and sizes
// the box to its texts, within the screen: a short sentence stays on one line, a long one
// reads in lines of a comfortable length, its longest word (a host name, a path) is never
// broken, and the box is wide enough for the window manager to show its title whole. Call
// after the texts are set; the application style calls it for every message box it shows.
void fitAlertToText(QMessageBox *box);

// Fits `box` to its texts each time it is shown (fitAlertToText), for as long as it lives.
void fitAlertWhenShown(QMessageBox *box);

} // namespace halvane
