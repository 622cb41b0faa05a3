#include "TutorialView.h"

namespace kestrova {

TutorialView::TutorialView(QWidget *parent) : QWidget(parent) {}

} // namespace kestrova
