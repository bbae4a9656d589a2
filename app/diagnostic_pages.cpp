// The diagnostic dialog's frame and the controls of its eight pages: names,
// captions and places. Nothing here talks to the modem.

#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/diagnostic_dlg.h"
#include "app/form_style.h"
#include "binding/edit_box.h"

namespace {

// These sizes tile the client area without overlap: the pages take 507 - 62 = 445 by 340 - 19 =
// 321 pixels, the button panel the 62 columns to their right and the status bar the 19 rows below.
// Widths and heights further down are derived from them, so a change here moves the frame but not
// the controls placed inside the pages.
constexpr int kClientWidth = 507;
constexpr int kClientHeight = 340;
constexpr int kPanelWidth = 62;
constexpr int kStatusHeight = 19;
constexpr int kFieldHeight = 17;

// A width of 0 sizes the label to its text in the font it has at that moment, so the parent must
// already carry the form's font. A positive width fixes the label at 13 pixels high, and it then
// keeps its size when its text is replaced later.
QLabel* Caption(QWidget* parent, const char* text, int left, int top, int width = 0) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  if (width > 0) {
    label->setGeometry(left, top, width, 13);
  } else {
    label->move(left, top);
    label->adjustSize();
  }
  return label;
}

// A value field: a static text with a sunken border, blank until a read.
QLabel* Field(QWidget* parent, const char* name, int left, int top, int width) {
  // The parent owns the label. Callers keep the returned pointer to fill in the value later; the
  // object name gives a second way to find it.
  auto* field = new QLabel(parent);
  field->setObjectName(QString::fromLatin1(name));
  field->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  field->setLineWidth(1);
  field->setGeometry(left, top, width, kFieldHeight);
  return field;
}

// A caption and its value field on one line of a page's left column.
QLabel* Row(QWidget* parent, const char* caption, const char* name, int top, int width = 156) {
  // The 2 pixels centre a 13-pixel caption on a 17-pixel field: (17 - 13) / 2. The caption has the
  // 118 pixels from 18 to 136 before it would run under its field.
  Caption(parent, caption, 18, top + 2);
  return Field(parent, name, 136, top, width);
}

// Children of the box are placed relative to its own corner, title line included, which is why the
// first row inside each box starts some 20 pixels down.
QGroupBox* Group(QWidget* parent, const char* title, int left, int top, int width, int height) {
  auto* group = new QGroupBox(QString::fromLatin1(title), parent);
  group->setGeometry(left, top, width, height);
  return group;
}

QWidget* Page(QTabWidget* pages, const char* name, const char* caption) {
  // The page has no parent until addTab hands it to the tab widget, which then owns it. The order
  // of the calls is the order of the tabs.
  auto* page = new QWidget;
  page->setObjectName(QString::fromLatin1(name));
  pages->addTab(page, QString::fromLatin1(caption));
  return page;
}

// Tabs with the narrow side margins of the original page control: the
// forms' stand-in typeface is wider than the one they were drawn for, and
// with the desktop style's margins the eight captions do not fit in one row.
class CompactTabStyle : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    // This metric is the space added to a tab's text width for both sides together, so 10 leaves
    // about 5 on each. Every other metric comes from the base style.
    if (metric == PM_TabBarTabHSpace) return 10;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

// Buttons are 62 - 10 = 52 wide, leaving 5 pixels on each side of the panel. With a height of 25
// and tops 32 apart, 7 pixels remain between neighbours.
QPushButton* PanelButton(QWidget* panel, const char* name, const char* caption, int top) {
  auto* button = new QPushButton(QString::fromLatin1(caption), panel);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(5, top, kPanelWidth - 10, 25);
  return button;
}

}  // namespace

void TDLG_Diagnostic::BuildFrame() {
  setObjectName(QStringLiteral("DLG_Diagnostic"));
  setWindowTitle(QStringLiteral("Diagnostic Dialog"));
  // Set before any child exists: the controls inherit this font, and both the captions' adjustSize
  // and the tab bar's size hint measure text with it.
  setFont(FormFont());
  // Nearly everything is placed by absolute coordinates and would not follow a resize, so the size
  // is fixed; the status bar's size grip is switched off to match.
  setFixedSize(kClientWidth, kClientHeight);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setGeometry(0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(kClientWidth - kPanelWidth, 0, kPanelWidth, kClientHeight - kStatusHeight);
  BT_Refresh = PanelButton(Panel1, "BT_Refresh", "Refresh", 24);
  BT_Add = PanelButton(Panel1, "BT_Add", "Add", 56);
  BT_Delete = PanelButton(Panel1, "BT_Delete", "Delete", 88);
  BT_Update = PanelButton(Panel1, "BT_Update", "Update", 120);
  BT_Save = PanelButton(Panel1, "BT_Save", "Save", 152);
  // The channel buttons start out hidden. An explicit hide also survives showing the dialog, so
  // they stay out of sight until some code shows them.
  for (QPushButton* channel_button : {BT_Add, BT_Delete, BT_Update}) channel_button->hide();
  // Nothing to save until something has changed; the check timer decides.
  BT_Save->setEnabled(false);

  PageControl = new QTabWidget(this);
  PageControl->setObjectName(QStringLiteral("PageControl"));
  PageControl->setGeometry(0, 0, kClientWidth - kPanelWidth, kClientHeight - kStatusHeight);
  auto* tab_style = new CompactTabStyle;
  // A widget does not take ownership of the style given to setStyle; parenting it to the tab
  // widget ties its lifetime to the dialog's. It is set on the tab bar alone, so the rest of the
  // dialog keeps the normal style.
  tab_style->setParent(PageControl);
  PageControl->tabBar()->setStyle(tab_style);
  PageControl->tabBar()->setElideMode(Qt::ElideNone);
  // Without this, some styles stretch the tabs over the whole row instead of leaving each at its
  // caption's width.
  PageControl->tabBar()->setExpanding(false);

  // The timer is only prepared here, with its name and interval; building the frame does not start
  // it.
  CheckSaveTimer = new QTimer(this);
  CheckSaveTimer->setObjectName(QStringLiteral("CheckSaveTimer"));
  CheckSaveTimer->setInterval(kCheckSaveIntervalMs);

  // All eight pages must exist before the tab bar's size hint is compared with the available
  // width, and before the builders below, which use these pointers as parents.
  TS_PPPoE = Page(PageControl, "TS_PPPoE", "User Details");
  TS_Diagnostic = Page(PageControl, "TS_Diagnostic", "Diagnostic");
  TS_Connection = Page(PageControl, "TS_Connection", "Connection");
  TS_ADSL = Page(PageControl, "TS_ADSL", "ADSL");
  TS_ATM = Page(PageControl, "TS_ATM", "ATM");
  TS_AAL5 = Page(PageControl, "TS_AAL5", "AAL5");
  TS_Ethernet = Page(PageControl, "TS_Ethernet", "Ethernet");
  TS_Version = Page(PageControl, "TS_Version", "Version");

  // Captions are never cut; only where even the narrow tabs do not fit
  // does the row scroll.
  PageControl->tabBar()->setUsesScrollButtons(PageControl->tabBar()->sizeHint().width() >
                                              PageControl->width());

  // Each builder fills only its own page, so their order among themselves does not matter.
  BuildUserDetailsPage();
  BuildDiagnosticPage();
  BuildConnectionPage();
  BuildAdslPage();
  BuildAtmPage();
  BuildAal5Page();
  BuildEthernetPage();
  BuildVersionPage();
}

void TDLG_Diagnostic::BuildUserDetailsPage() {
  // The caption sits 4 pixels below the top of its edit box, which centres a 13-pixel text on a
  // height of 21; the second row repeats this 32 pixels lower.
  Caption(TS_PPPoE, "User name", 24, 36);
  ED_Username = new TEdit(TS_PPPoE);
  ED_Username->setObjectName(QStringLiteral("ED_Username"));
  ED_Username->setGeometry(112, 32, 200, 21);
  Caption(TS_PPPoE, "Password", 24, 68);
  ED_Password = new TEdit(TS_PPPoE);
  ED_Password->setObjectName(QStringLiteral("ED_Password"));
  ED_Password->setGeometry(112, 64, 200, 21);
  ED_Password->SetPasswordChar('*');
}

void TDLG_Diagnostic::BuildDiagnosticPage() {
  // The captions get a fixed width of 240 and so end at 256, 8 pixels short of the field column at
  // 264, whatever text they hold.
  Caption(TS_Diagnostic, "Testing ADSL line for sync", 16, 36, 240);
  ST_TestingADSL = Field(TS_Diagnostic, "ST_TestingADSL", 264, 34, 140);
  Caption(TS_Diagnostic, "Testing ATM OAM segment ping", 16, 68, 240);
  ST_TestingATM = Field(TS_Diagnostic, "ST_TestingATM", 264, 66, 140);
  // This caption is kept in a member, unlike the two above, because the line test sequence can
  // give the third row another caption, and the row is hidden for brand 1. The fixed width lets
  // the new text go in without a resize.
  LB_TestingAuth = Caption(TS_Diagnostic, "Testing authentication with server", 16, 100, 240);
  LB_TestingAuth->setObjectName(QStringLiteral("LB_TestingAuth"));
  ST_TestingAuth = Field(TS_Diagnostic, "ST_TestingAuth", 264, 98, 140);
}

void TDLG_Diagnostic::BuildConnectionPage() {
  // The table starts with its six columns and no rows.
  LV_Connection = new QTableWidget(0, 6, TS_Connection);
  LV_Connection->setObjectName(QStringLiteral("LV_Connection"));
  // Each column as wide as its caption, trailing spaces included.
  const char* const columns[] = {"Channel",       "VPI        ",      "VCI        ",
                                 "Encapsulation", "Rx Packets      ", "Tx Packets      "};
  // Measured with the dialog's font, which the table inherits, so the column widths and the row
  // height below fit the text really drawn.
  const QFontMetrics metrics(font());
  QHeaderView* header = LV_Connection->horizontalHeader();
  for (int column = 0; column < 6; ++column) {
    const QString caption = QString::fromLatin1(columns[column]);
    LV_Connection->setHorizontalHeaderItem(column, new QTableWidgetItem(caption));
    // The trailing spaces in a caption are measured too and so reserve room for values longer than
    // the word itself; the 12 pixels are for the cell's margins.
    LV_Connection->setColumnWidth(column, metrics.horizontalAdvance(caption) + 12);
  }
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setHighlightSections(false);
  LV_Connection->verticalHeader()->hide();
  // The vertical header still governs row height while hidden, so the row height of text plus 4
  // pixels has to be set through it.
  LV_Connection->verticalHeader()->setDefaultSectionSize(metrics.height() + 4);
  LV_Connection->setShowGrid(true);
  // Together with single selection, a click picks one whole row, so at most one channel is
  // selected at a time.
  LV_Connection->setSelectionBehavior(QAbstractItemView::SelectRows);
  LV_Connection->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cells cannot be edited in place; row texts change only through code.
  LV_Connection->setEditTriggers(QAbstractItemView::NoEditTriggers);
  LV_Connection->setWordWrap(false);
  // This is the one page with a layout: the table fills it to the edges, while the other pages
  // place their controls by hand.
  auto* fill = new QVBoxLayout(TS_Connection);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(LV_Connection);
}

void TDLG_Diagnostic::BuildAdslPage() {
  // The two upper boxes span 6 to 214 and 222 to 430, and the two lower ones 6 to 430, so the
  // outer edges line up.
  QGroupBox* link = Group(TS_ADSL, "Link Information", 6, 4, 208, 66);
  Caption(link, "Mode", 10, 22);
  ST_DriverMode = Field(link, "ST_DriverMode", 80, 20, 118);
  // The only caption on this page kept in a member, with an object name, so that other code can
  // reach it as well as its field.
  LB_DataPath = Caption(link, "Data path", 10, 44);
  LB_DataPath->setObjectName(QStringLiteral("LB_DataPath"));
  ST_DataPath = Field(link, "ST_DataPath", 80, 42, 118);

  QGroupBox* rate = Group(TS_ADSL, "Line Rate (Kbps)", 222, 4, 208, 66);
  Caption(rate, "Upstream", 10, 22);
  ST_Upstream = Field(rate, "ST_Upstream", 88, 20, 110);
  Caption(rate, "Downstream", 10, 44);
  ST_Downstream = Field(rate, "ST_Downstream", 88, 42, 110);

  QGroupBox* dmt = Group(TS_ADSL, "DMT Layer", 6, 74, 424, 92);
  // The column headings share their left edges, 150 and 290, with the fields below. Rows are 18
  // pixels apart and fields 17 high, so a taller field would overlap the next row.
  Caption(dmt, "Upstream", 150, 18);
  Caption(dmt, "Downstream", 290, 18);
  Caption(dmt, "Line Attenuation", 10, 38);
  ST_UpAttenuation = Field(dmt, "ST_UpAttenuation", 150, 36, 120);
  ST_DownAttenuation = Field(dmt, "ST_DownAttenuation", 290, 36, 120);
  Caption(dmt, "Noise Margin", 10, 56);
  ST_UpSNRMargin = Field(dmt, "ST_UpSNRMargin", 150, 54, 120);
  ST_DownSNRMargin = Field(dmt, "ST_DownSNRMargin", 290, 54, 120);
  Caption(dmt, "Output Power", 10, 74);
  ST_UpOutputPower = Field(dmt, "ST_UpOutputPower", 150, 72, 120);
  ST_DownOutputPower = Field(dmt, "ST_DownOutputPower", 290, 72, 120);

  QGroupBox* errors = Group(TS_ADSL, "Line Error", 6, 170, 424, 44);
  // Three pairs repeat every 140 pixels, each field 30 to the right of its caption; the last ends
  // at 320 + 96 = 416 inside a box 424 wide.
  Caption(errors, "FEC", 10, 22);
  ST_FEC = Field(errors, "ST_FEC", 40, 20, 96);
  Caption(errors, "CRC", 150, 22);
  ST_CRC = Field(errors, "ST_CRC", 180, 20, 96);
  Caption(errors, "HEC", 290, 22);
  ST_HEC = Field(errors, "ST_HEC", 320, 20, 96);
}

void TDLG_Diagnostic::BuildAtmPage() {
  QGroupBox* cells = Group(TS_ATM, "Cell Count", 6, 4, 300, 90);
  Caption(cells, "Received Cells", 12, 24);
  ST_ATMRxCells = Field(cells, "ST_ATMRxCells", 130, 22, 156);
  Caption(cells, "Trasmitted Cells", 12, 46);
  ST_ATMTxCells = Field(cells, "ST_ATMTxCells", 130, 44, 156);
  Caption(cells, "Dropped Cells", 12, 68);
  ST_ATMDroppedCells = Field(cells, "ST_ATMDroppedCells", 130, 66, 156);
}

void TDLG_Diagnostic::BuildAal5Page() {
  ST_AAL5RxPackets = Row(TS_AAL5, "Received Packets", "ST_AAL5RxPackets", 22);
  ST_AAL5TxPackets = Row(TS_AAL5, "Tansmitted Packets", "ST_AAL5TxPackets", 46);
  ST_AAL5CRCErrors = Row(TS_AAL5, "CRC Errors", "ST_AAL5CRCErrors", 70);
}

void TDLG_Diagnostic::BuildEthernetPage() {
  // The heading takes the top line, so the rows start at 42 here, not at 22 as on the AAL5 page.
  Caption(TS_Ethernet, "Number of packets during connection", 18, 16);
  ST_EthernetRxPackets = Row(TS_Ethernet, "Received Packets", "ST_EthernetRxPackets", 42);
  ST_EthernetTxPackets = Row(TS_Ethernet, "Transmitted Packets", "ST_EthernetTxPackets", 66);
}

void TDLG_Diagnostic::BuildVersionPage() {
  ST_DriverVersion = Row(TS_Version, "Driver Version", "ST_DriverVersion", 22, 200);
  ST_RuntimeVersion = Row(TS_Version, "Firmware Version", "ST_RuntimeVersion", 46, 200);
  // The text is a constant written once, so no member keeps this field; it can be found only by
  // its object name.
  Row(TS_Version, "Hardware Version", "ST_HardwareVersion", 70, 200)
      ->setText(QStringLiteral("1.0"));

  auto* icon = new QLabel(TS_Version);
  icon->setObjectName(QStringLiteral("IMG_Icon"));
  icon->setGeometry(18, 118, 32, 32);
  // The image is scaled to the 32 by 32 label whatever its own size.
  icon->setScaledContents(true);
  icon->setPixmap(QPixmap(QStringLiteral(":/qbxdiag/program_icon.png")));
  QLabel* title = Caption(TS_Version, "QBX-460E Diagnostics", 62, 116);
  QFont bold = font();
  bold.setBold(true);
  title->setFont(bold);
  // Caption sized the label for the normal weight; bold text is usually wider and would be cut
  // without measuring again.
  title->adjustSize();
  Caption(TS_Version, "Version 1.0  (Build  2003/07/02)", 62, 134);
  Caption(TS_Version, "For the QBX-460E ADSL modem on this Ethernet segment.", 62, 152);
}
