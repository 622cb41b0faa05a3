#pragma once

#include <QObject>

class QDialog;
class QMainWindow;
class QMessageBox;

namespace kestrova {

class GettingStartedView;
class MovieProgressView;
class TessalyApp;

// What one main window carries over its content, each bound to the
// application object: the export progress sheet (shown while `isExporting`),
// the error alert (while `isShowingErrorAlert`) and the onboarding sheet
// (while the preference "showGettingStarted" is true). Sheets are
// window-modal dialogs of `window`; they live as long as the window.
class WindowSheets : public QObject {
    Q_OBJECT
public:
    WindowSheets(TessalyApp &app, QMainWindow &window);
    ~WindowSheets() override;

    QDialog *progressSheet() const { return m_progressSheet; }
    MovieProgressView *progressView() const { return m_progressView; }
    QMessageBox *errorAlert() const { return m_errorAlert; }
    QDialog *onboardingSheet() const { return m_onboardingSheet; }
    GettingStartedView *onboardingView() const { return m_onboardingView; }

    // Shows or hides every attachment according to the current state; run
    // when the window comes on screen.
    void sync();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildProgressSheet();
    void buildErrorAlert();
    void buildOnboardingSheet();
    void syncProgressSheet();
    void syncErrorAlert();
    void syncOnboardingSheet();

    TessalyApp &m_app;
    QMainWindow &m_window;
    // Children of the window, which outlive this object (built before them).
    QDialog *m_progressSheet = nullptr;
    MovieProgressView *m_progressView = nullptr;
    QMessageBox *m_errorAlert = nullptr;
    QDialog *m_onboardingSheet = nullptr;
    GettingStartedView *m_onboardingView = nullptr;
};

} // namespace kestrova
