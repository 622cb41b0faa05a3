#pragma once

class QString;
class QWidget;

namespace kestrova {

// Tells the user why an action did nothing: a window-modal message over
// `parent` that never blocks the caller (object name "actionMessage").
void showActionMessage(QWidget *parent, const QString &text);

} // namespace kestrova
