#pragma once

#include "CaptureTestSupport.h"

#include "foundation/Preferences.h"
#include "store/PersistenceController.h"

#include <QDir>
#include <QObject>
#include <QTemporaryDir>

#include <memory>
#include <variant>

namespace kestrova::test {

// What the capture tests start each test function from: a working folder
// and a preferences file of its own and, where asked, an index of its own,
// all inside one temporary folder that lives as long as the test case. Test
// cases derive from it and use its members directly.
class CaptureWorkspace : public QObject {
protected:
    struct WorkspaceSetup {
        bool store = false;  // open "storeN.sqlite" as m_store
        bool chosen = false; // make the folder the working folder
    };

    // "<root>/workN" and "prefsN.conf" for the next test function, N
    // counting them. False when any of it could not be made.
    bool prepareWorkspace(WorkspaceSetup setup) {
        ++m_functions;
        m_folder = m_root.filePath(QStringLiteral("work%1").arg(m_functions));
        if (!QDir().mkpath(m_folder))
            return false;
        m_preferences = std::make_unique<Preferences>(
            m_root.filePath(QStringLiteral("prefs%1.conf").arg(m_functions)));
        if (setup.chosen && !chooseWorkingFolder(*m_preferences, m_folder))
            return false;
        m_store.reset();
        if (setup.store) {
            auto opened = PersistenceController::open(
                m_root.filePath(QStringLiteral("store%1.sqlite").arg(m_functions)));
            auto *store = opened.ok() ? &opened.value() : nullptr;
            if (store == nullptr)
                return false;
            m_store = std::move(*store);
        }
        return true;
    }

    QTemporaryDir m_root;
    QString m_folder; // the working folder of the current test function
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<PersistenceController> m_store;

private:
    int m_functions = 0;
};

} // namespace kestrova::test
