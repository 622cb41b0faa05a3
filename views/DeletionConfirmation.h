#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace kestrova {

// Asks before captures are deleted for good. Tests answer in its place.
bool confirmDeletion(QWidget *parent, const QString &question);

using DeletionConfirmer = std::function<bool(const QString &question)>;
void setDeletionConfirmerForTesting(DeletionConfirmer confirmer);

} // namespace kestrova
