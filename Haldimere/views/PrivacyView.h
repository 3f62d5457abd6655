// The privacy sheet: who keeps Haldimere off the network, a live connection test, the command
// with which anyone can check the sandbox without trusting the program, and this copy's facts.
#pragma once

#include "HaldimereCore/platform/ProveIt.h"
#include "HaldimereCore/records/CodeIdentity.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace haldimere::desktop {

class PrivacyView : public QDialog {
    Q_OBJECT

  public:
    // Runs the connection test with a timeout per target in seconds; blocks its thread.
    using Probe = std::function<std::vector<ConnectionAttempt>(double timeout)>;

    // Each sheet starts without results. `probe` defaults to ProveIt::run.
    explicit PrivacyView(const CodeIdentity& identity, Probe probe = {}, QWidget* parent = nullptr);

    // Starts a connection test off the main thread unless one is running: the results vanish at
    // once and come back, all together, when every target has an outcome.
    void prove();

    const std::vector<ConnectionAttempt>& attempts() const { return attempts_; }
    bool running() const { return running_; }

    // The values of the facts grid's "Signed by" and "Code hash" rows.
    static QString signedBy(const CodeIdentity& identity);
    static QString codeHash(const CodeIdentity& identity);

    static constexpr double timeout = 4.0;

  signals:
    // A connection test has ended and its rows are shown.
    void testEnded();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void showAttempts();
    void restyle();
    void fitHeight();

    QWidget* content_ = nullptr;

    Probe probe_;
    std::vector<ConnectionAttempt> attempts_;
    bool running_ = false;
    QPushButton* tryButton_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    std::vector<QLabel*> secondaryLabels_;
};

} // namespace haldimere::desktop
