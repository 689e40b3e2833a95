#include "app/frm_convert_notes_to_text.h"

#include <QCloseEvent>
#include <QColor>
#include <QFont>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPalette>
#include <QShortcut>
#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <limits>

#include "conversion/messages.h"
#include "db/adodb.h"
#include "db/error.h"

namespace qel {
namespace {

int TwipsToPixels(int twips, int dpi) { return qRound(twips * dpi / 1440.0); }

// Error raised when the OK handler has no service to call.
constexpr std::int64_t kObjectVariableNotSet = 91;

class RunGuard {
 public:
  explicit RunGuard(int& depth) : depth_(depth) { ++depth_; }
  ~RunGuard() { --depth_; }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  int& depth_;
};

QLabel* MakeLabel(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* MakeButton(const char* text, QWidget* parent) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

}  // namespace

frmConvertNotesToText::frmConvertNotesToText(WindowSystem& window_system, QWidget* parent)
    : QWidget(parent), window_system_(window_system) {
  setWindowTitle(QStringLiteral("Convert Notes Blob to Text"));
  // A fixed-size window: its title bar offers no maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);

  // Created in tab order.
  cmdOK = MakeButton("OK", this);
  cmdCancel = MakeButton("Cancel", this);
  lblTitle = MakeLabel(
      "This utility converts the notes stored in a SQL Server BLOB (Long VarBinary) field into a "
      "Unicode Text (NText) field.",
      this);
  lblStatic = MakeLabel("SQL Server ADO Connection String", this);
  txtConnection = new QLineEdit(this);
  // The text box takes a text of any length, as typed (a line edit would cut
  // it at 32767 characters without a word).
  txtConnection->setMaxLength(std::numeric_limits<int>::max());
  lblStatus = MakeLabel("", this);

  cmdOK->setGeometry(Twips(600, 3240, 1095, 375));
  cmdCancel->setGeometry(Twips(3840, 3240, 1095, 375));
  lblTitle->setGeometry(Twips(240, 120, 5415, 615));
  lblStatic->setGeometry(Twips(240, 960, 5415, 255));
  txtConnection->setGeometry(Twips(120, 1320, 5655, 375));
  lblStatus->setGeometry(Twips(120, 2040, 5655, 375));

  QFont status_font(QStringLiteral("MS Sans Serif"));
  status_font.setPointSizeF(8.25);
  status_font.setWeight(QFont::Bold);
  status_font.setItalic(false);
  status_font.setUnderline(false);
  status_font.setStrikeOut(false);
  lblStatus->setFont(status_font);
  QPalette status_palette = lblStatus->palette();
  status_palette.setColor(QPalette::WindowText, QColor(128, 0, 0));
  lblStatus->setPalette(status_palette);

  setTabOrder(cmdOK, cmdCancel);
  setTabOrder(cmdCancel, txtConnection);

  // The size is the client area; the frame comes on top of it.
  setFixedSize(TwipsToPixels(kClientWidthTwips, logicalDpiX()),
               TwipsToPixels(kClientHeightTwips, logicalDpiY()));

  connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
  connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
  // cmdCancel is the window's cancel button: Esc presses it, whatever control
  // has the focus.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, cmdCancel, &QPushButton::click);

  cmdOK->installEventFilter(this);
  cmdCancel->installEventFilter(this);

  cmdOK->setFocus();
}

bool frmConvertNotesToText::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (auto* button = qobject_cast<QPushButton*>(watched)) {
        button->click();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

QRect frmConvertNotesToText::Twips(int left, int top, int width, int height) const {
  const int dpi_x = logicalDpiX();
  const int dpi_y = logicalDpiY();
  return QRect(TwipsToPixels(left, dpi_x), TwipsToPixels(top, dpi_y), TwipsToPixels(width, dpi_x),
               TwipsToPixels(height, dpi_y));
}

// The whole handler runs in resume-next mode: a failing step is recorded in
// Err and the handler goes on with the next one.
void frmConvertNotesToText::cmdOK_Click() {
  RunGuard run(runs_in_progress_);
  db::ErrInfo Err;
  std::int32_t result = 0;
  std::unique_ptr<db::Connection> oConnection;

  Err.Clear();
  Err.Run([&] {
    oConnection = std::make_unique<db::Connection>();
    oConnection->Open(txtConnection->text().toStdString(), "", "", db::adConnectUnspecified);
  });
  if (Err.Number() != 0) {
    window_system_.MsgBox(kCouldNotOpenConnection + Err.Description(), kMsgBoxExclamation);
    return;
  }

  Err.Run([&] {
    auto service = std::make_shared<qeldbNotesSupport>(window_system_);
    const qeldbNotesSupport* source = service.get();
    // Events of a service the dialog no longer refers to are dropped.
    service->OnStatus([this, source](const std::string& strMessage) {
      if (oNotesSupport.get() == source) oNotesSupport_Status(strMessage);
    });
    oNotesSupport = std::move(service);
  });

  // A nested run replaces oNotesSupport; this copy keeps the running service
  // alive until its call returns.
  const std::shared_ptr<qeldbNotesSupport> running = oNotesSupport;
  Err.Run([&] {
    if (!running) throw db::Error(kObjectVariableNotSet, "Object variable not set");
    result = running->ConvertRecordsetToText(*oConnection);
  });
  // A conversion that ended with an error has failed, whatever it had done:
  // its error is told, and the result says so.
  if (Err.Number() != 0) {
    window_system_.MsgBox(kConversionFailed + Err.Description(), kMsgBoxExclamation);
    result = kResultOfFailedConversion;
  }

  window_system_.MsgBox(kCompletedConversion + std::to_string(result), kMsgBoxInformation);
  oConnection.reset();
}

void frmConvertNotesToText::cmdCancel_Click() { window_system_.EndProgram(); }

void frmConvertNotesToText::oNotesSupport_Status(const std::string& strMessage) {
  lblStatus->setText(QString::fromStdString(strMessage));
  window_system_.DoEvents();
}

void frmConvertNotesToText::closeEvent(QCloseEvent* event) {
  if (runs_in_progress_ > 0) window_system_.EndProgram();
  QWidget::closeEvent(event);
}

}  // namespace qel
