#include "MovieProgressView.h"

namespace kestrova {

MovieProgressView::MovieProgressView(QWidget *parent) : QWidget(parent) {}

} // namespace kestrova
