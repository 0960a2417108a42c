#pragma once

class QMessageBox;

namespace halvane {

// Makes every text of `box` plain (names, paths and error texts come from outside) and wide
// enough that its longest word (a host name, a path) stays on one line and its sentences read
// in lines of a comfortable length, within the screen. Call after the texts are set.
void fitAlertToText(QMessageBox *box);

} // namespace halvane
