// One citation chip: the citation number in bold accent colour and the passage's document and
// place, on a faint accent capsule. Clicking it (or Space when focused) opens the passage.
#pragma once

#include <QAbstractButton>
#include <cstdint>

namespace haldimere::desktop {

class CitationChip : public QAbstractButton {
    Q_OBJECT

  public:
    CitationChip(std::int64_t number, const QString& place, QWidget* parent = nullptr);

    std::int64_t number() const { return number_; }
    // "document · locator", as drawn.
    const QString& place() const { return place_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::int64_t number_;
    QString place_;
};

} // namespace haldimere::desktop
