#include "GettingStartedView.h"

namespace kestrova {

GettingStartedView::GettingStartedView(QWidget *parent) : QWidget(parent) {}

} // namespace kestrova
