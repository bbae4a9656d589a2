/*
 * Runs the main window against a simulated modem and checks what a user would see: light colours
 * taken from the rendered window, the status text and the online or offline icon. The fixture
 * starts the modem, creates the client and points the shared current device at that modem; the
 * window then polls from its construction on, and a reply sets the lights and starts a short blink
 * burst. Tests wait for the status text and the end of the burst before they read colours. Some
 * stop the poll timer and hand a reply straight to the window, to try values the modem would not
 * send. The last tests cover closing with a poll outstanding and the opening of diagnostic
 * dialogs.
 */
#include "app/main_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <array>
#include <memory>
#include <string>

#include "app/catalogue/catalogue.h"
#include "app/clickable_label.h"
#include "app/shape.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"
#include "platform/testing/test_application.h"
#include "sim/sim_segment.h"

namespace {

// Compared for exact equality with rendered pixels, so a light must be drawn in its pure colour at
// its centre.
const QColor kBlack(0, 0, 0);
const QColor kGreen(0, 255, 0);
const QColor kYellow(255, 255, 0);

// Bounds of the waits below; they are limits for a stuck run, never
// measurements.
constexpr int kReplyWaitMs = 10000;

// Each test builds its own TFM_Main as a local, so the window is gone before TearDown() removes
// the client and the modem.
class MainFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::TestApplication<QApplication>();
    catalogue::Build();
  }

  // The modem runs before a window can poll it. Current() is shared by the whole process, so it is
  // set afresh for each test and does not keep the device of the one before.
  void SetUp() override {
    modem_ = std::make_unique<qbxsim::SimSegment>(qbxsim::SimSegmentOptions::ConnectedQuiet());
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
    owner_ = std::make_unique<QObject>();
    // Owned by owner_ through Qt's parent link; client_ only borrows it and must not be deleted.
    client_ = new QxMVCPClient(owner_.get());
    QxMVCPDevice::Current() = QxMVCPDevice{modem_->MacText(modem_->ModemIndex(0)), "pelto"};
  }

  void TearDown() override {
    // Deletes the client while the modem still runs, the reverse of the order in SetUp().
    owner_.reset();
    modem_.reset();
  }

  static QString Status(const TFM_Main& window) { return window.StatusBar->currentMessage(); }

  // Waits for the poll in progress to complete and its blink burst to end.
  static bool WaitForPollAndBurst(TFM_Main& window, const QString& status) {
    // Both conditions are needed: the text changes while the lights are still toggling, and an
    // idle BlinkTimer alone does not tell that a poll has completed. If the status already reads
    // as asked and no burst runs, this returns at once, so a caller waiting for a new poll must
    // start from a different text.
    return QTest::qWaitFor(
        [&] { return Status(window) == status && !window.BlinkTimer->isActive(); }, kReplyWaitMs);
  }

  // The colour the rendered window shows in the middle of each light.
  static std::array<QColor, kLightCount> Rendered(TFM_Main& window) {
    // Light positions serve directly as image coordinates, which holds while the lights are placed
    // in the window's own coordinates and the image has one pixel per unit.
    const QImage image = window.grab().toImage();
    std::array<QColor, kLightCount> colours;
    for (int i = 0; i < kLightCount; ++i) {
      colours[i] = image.pixelColor(window.Lights()[i]->geometry().center());
    }
    return colours;
  }

  // A light list as a successful poll delivers it.
  static QxMVCPVarList LightValues(const std::array<const char*, kLightListCount>& texts) {
    // Texts are matched to variables by position alone, so they must follow the order of
    // catalogue::LightList().
    QxMVCPVarList list(catalogue::LightList());
    for (int i = 0; i < kLightListCount; ++i) list.Item(i).value = texts[i];
    return list;
  }

  std::unique_ptr<qbxsim::SimSegment> modem_;
  std::unique_ptr<QObject> owner_;
  QxMVCPClient* client_ = nullptr;
};

TEST_F(MainFormTest, FormLayout) {
  TFM_Main window;
  EXPECT_EQ(window.windowTitle(), "QBX-460E Ethernet Diagnostics");
  EXPECT_EQ(window.size(), QSize(482, 100));
  // Equal minimum and maximum sizes keep the user from resizing the window.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_EQ(window.font().pixelSize(), 11);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  // The panel's 81 rows and the status bar's 19, checked below, fill the window's height of 100
  // exactly.
  EXPECT_EQ(window.IMG_Panel->geometry(), QRect(0, 0, 482, 81));
  EXPECT_EQ(window.IMG_Panel->pixmap().size(), QSize(482, 81));
  EXPECT_EQ(window.IMG_Diagnostic->geometry(), QRect(17, 34, 37, 22));
  EXPECT_EQ(window.IMG_Diagnostic->pixmap().size(), QSize(37, 22));
  EXPECT_EQ(window.IMG_Diagnostic->toolTip(), "Diagnostic dialog");
  EXPECT_EQ(window.IMG_Diagnostic->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(window.Label1->text(), "Setup");
  EXPECT_EQ(window.Label1->pos(), QPoint(18, 19));
  EXPECT_TRUE(window.Label1->font().bold());
  EXPECT_EQ(window.Label1->cursor().shape(), Qt::PointingHandCursor);
  // Left edges of the lights, in the order that Lights() must keep: other tests index it and the
  // rendered colours with the kLight constants. All share the top edge 39 and the size 12 by 7.
  const std::array<std::pair<TShape*, int>, kLightCount> lights = {{{window.SH_Power, 126},
                                                                    {window.SH_Status, 169},
                                                                    {window.SH_ADSL, 232},
                                                                    {window.SH_Ethernet, 293},
                                                                    {window.SH_USB, 355}}};
  for (int i = 0; i < kLightCount; ++i) {
    EXPECT_EQ(window.Lights()[i], lights[i].first);
    EXPECT_EQ(lights[i].first->geometry(), QRect(lights[i].second, 39, 12, 7));
  }
  EXPECT_EQ(window.StatusBar->geometry(), QRect(0, 81, 482, 19));
  EXPECT_EQ(window.LedStatusTimer->interval(), 3000);
  // A coarse timer may fire up to 5 % early; the next poll must not start
  // before 3000 ms have passed since the previous one ended.
  EXPECT_EQ(window.LedStatusTimer->timerType(), Qt::PreciseTimer);
  EXPECT_EQ(window.BlinkTimer->interval(), 30);
  EXPECT_EQ(window.ImageList[0].availableSizes().value(0), QSize(16, 16));
  EXPECT_EQ(window.ImageList[1].availableSizes().value(0), QSize(16, 16));
}

TEST_F(MainFormTest, LightsAtLoadAreBlackAndTheArtworkShowsAroundThem) {
  TFM_Main window;
  // The test has run no event loop since construction, so no reply has been handled and this is
  // the state at load.
  const QImage image = window.grab().toImage();
  for (TShape* light : window.Lights()) {
    EXPECT_EQ(image.pixelColor(light->geometry().center()), kBlack);
  }
  // The picture is drawn under and around the shapes, not a blank client area.
  EXPECT_NE(image.pixelColor(60, 70), image.pixelColor(470, 20));
}

TEST_F(MainFormTest, PollOfAConnectedModemLightsThePanelAndGoesOnline) {
  TFM_Main window;
  window.show();
  ASSERT_TRUE(WaitForPollAndBurst(window, "(QxMVCP) Ok!"));
  const auto colours = Rendered(window);
  // The simulated modem's line is up, its Ethernet port is in use and no
  // host is on its USB port.
  EXPECT_EQ(colours[kLightPower], kGreen);
  EXPECT_EQ(colours[kLightStatus], kGreen);
  EXPECT_EQ(colours[kLightAdsl], kGreen);
  EXPECT_EQ(colours[kLightEthernet], kGreen);
  EXPECT_EQ(colours[kLightUsb], kBlack);
  // Index 0 is the online icon and 1 the offline one. QIcon has no equality operator, so the cache
  // keys show that the same icon is in use.
  EXPECT_EQ(window.TrayIconIndex(), 0);
  EXPECT_EQ(QApplication::windowIcon().cacheKey(), window.OnlineIcon().cacheKey());
  // The next poll waits for the timer.
  EXPECT_TRUE(window.LedStatusTimer->isActive());
  // The timer runs again and no call is outstanding, so the next poll cannot overlap this one.
  EXPECT_EQ(client_->PendingCount(), 0u);
}

TEST_F(MainFormTest, OnePollAtATime) {
  // The window is never shown here: polling does not depend on its being visible.
  TFM_Main window;
  ASSERT_TRUE(WaitForPollAndBurst(window, "(QxMVCP) Ok!"));
  const auto requests = modem_->Stats().requests;
  // Called by hand in place of the timer. It must stop the timer for as long as the request is
  // out, and only the reply starts it again.
  window.LedStatusTimerTimer();
  EXPECT_FALSE(window.LedStatusTimer->isActive());
  EXPECT_EQ(client_->PendingCount(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.LedStatusTimer->isActive(); }, kReplyWaitMs));
  // Exactly one request more: the restarted timer has 3 s to run, so no second poll can have
  // slipped in before this check.
  EXPECT_EQ(modem_->Stats().requests, requests + 1);
  EXPECT_EQ(client_->PendingCount(), 0u);
}

// One reply and what the window must make of it. The values come in threes for ADSL, Ethernet and
// USB: a link state, then two traffic counts.
struct LightCase {
  const char* name;
  std::array<const char*, kLightListCount> values;
  // Right after the completion: the first toggle of the burst has run.
  std::array<QColor, kLightCount> first_toggle;
  // At the end of the burst, and until the next poll.
  std::array<QColor, kLightCount> settled;
  // The Tag of each light: 0 holds steady, 1 blinks yellow and 2 blinks green.
  std::array<int, kLightCount> modes;
};

TEST_F(MainFormTest, LightTableOnTheRenderedWindow) {
  // In the second case ADSL is "Connected" with counts 120 and 0, so it gets mode 2, black at the
  // first toggle and green at the end; Ethernet, connected with 0 and 0, stays steady green. In
  // the third, "Connecting" blinks yellow, and USB stays black in spite of its counts of 9 because
  // it is "Idle". The status light blinks in every case.
  const LightCase cases[] = {
      {"ADSL connected without traffic, Ethernet idle, USB idle",
       {"Connected", "0", "0", "Idle", "0", "0", "Idle", "0", "0"},
       {kGreen, kBlack, kGreen, kBlack, kBlack},
       {kGreen, kGreen, kGreen, kBlack, kBlack},
       {0, 2, 0, 0, 0}},
      {"ADSL connected with traffic, Ethernet without, USB with",
       {"Connected", "120", "0", "Connected", "0", "0", "Connected", "0", "7"},
       {kGreen, kBlack, kBlack, kGreen, kBlack},
       {kGreen, kGreen, kGreen, kGreen, kGreen},
       {0, 2, 2, 0, 2}},
      {"ADSL connecting, Ethernet with traffic",
       {"Connecting", "0", "0", "Connected", "3", "4", "Idle", "9", "9"},
       {kGreen, kBlack, kBlack, kBlack, kBlack},
       {kGreen, kGreen, kYellow, kGreen, kBlack},
       {0, 2, 1, 2, 0}},
      {"everything idle",
       {"Idle", "5", "5", "Idle", "5", "5", "Idle", "5", "5"},
       {kGreen, kBlack, kBlack, kBlack, kBlack},
       {kGreen, kGreen, kBlack, kBlack, kBlack},
       {0, 2, 0, 0, 0}},
  };
  TFM_Main window;
  window.show();
  ASSERT_TRUE(WaitForPollAndBurst(window, "(QxMVCP) Ok!"));
  for (const LightCase& c : cases) {
    SCOPED_TRACE(c.name);
    window.LedStatusTimer->stop();
    // Handling the reply restarts the poll timer, which is why it is stopped again below; a real
    // poll would overwrite the values under test.
    window.LedStatusReply(QxMVCPError{0, "(QxMVCP) Ok!", 5}, LightValues(c.values));
    // The window is polled by hand here.
    window.LedStatusTimer->stop();
    // The first toggle runs within LedStatusReply() itself, as no events have been processed
    // since. It darkens the blinking lights.
    EXPECT_EQ(window.BlinkTag(), 1);
    EXPECT_EQ(Rendered(window), c.first_toggle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.BlinkTimer->isActive(); }, kReplyWaitMs));
    // Blinking lights are dark at tag 1 and lit at tag 12, so the burst leaves them lit until the
    // next poll. At 30 ms a toggle it lasts about a third of a second, well inside the 3 s between
    // polls.
    EXPECT_EQ(window.BlinkTag(), 12);
    EXPECT_EQ(Rendered(window), c.settled);
    for (int i = 0; i < kLightCount; ++i) EXPECT_EQ(window.Lights()[i]->Tag, c.modes[i]) << i;
  }
}

TEST_F(MainFormTest, AFailedPollGoesOfflineAndTheNextGoodOneRestores) {
  TFM_Main window;
  window.show();
  ASSERT_TRUE(WaitForPollAndBurst(window, "(QxMVCP) Ok!"));
  ASSERT_EQ(Rendered(window)[kLightAdsl], kGreen);

  modem_->Stop();
  // The limit is longer here because the timer must first start another poll, which then has to
  // run into the client's time-out.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Status(window) == "(QxMVCP) Timeout!"; }, 3 * kReplyWaitMs));
  // Offline darkens the power light too, which is green after every good poll.
  for (const QColor& colour : Rendered(window)) EXPECT_EQ(colour, kBlack);
  EXPECT_EQ(window.TrayIconIndex(), 1);
  EXPECT_EQ(QApplication::windowIcon().cacheKey(), window.OfflineIcon().cacheKey());
  EXPECT_EQ(window.windowIcon().cacheKey(), window.OfflineIcon().cacheKey());
  // Offline keeps the blink modes; it only darkens the lights.
  EXPECT_EQ(window.SH_Status->Tag, kBlinkGreen);
  EXPECT_TRUE(window.LedStatusTimer->isActive());

  std::string error;
  ASSERT_TRUE(modem_->Start(&error)) << error;
  // The status still reads as a time-out, so this wait can only end with a new poll that
  // succeeded.
  ASSERT_TRUE(WaitForPollAndBurst(window, "(QxMVCP) Ok!"));
  const auto colours = Rendered(window);
  EXPECT_EQ(colours[kLightPower], kGreen);
  EXPECT_EQ(colours[kLightStatus], kGreen);
  EXPECT_EQ(colours[kLightAdsl], kGreen);
  EXPECT_EQ(window.TrayIconIndex(), 0);
  EXPECT_EQ(QApplication::windowIcon().cacheKey(), window.OnlineIcon().cacheKey());
}

TEST_F(MainFormTest, ASuccessWithoutTheLightValuesCountsAsFailed) {
  TFM_Main window;
  ASSERT_TRUE(WaitForPollAndBurst(window, "(QxMVCP) Ok!"));
  window.LedStatusTimer->stop();
  // The error code says success but the list is empty. The window must go offline and replace the
  // success text with one of its own, and still restart the timer so that polling goes on.
  window.LedStatusReply(QxMVCPError{0, "(QxMVCP) Ok!", 5}, QxMVCPVarList());
  EXPECT_NE(Status(window), "(QxMVCP) Ok!");
  EXPECT_FALSE(Status(window).isEmpty());
  for (const QColor& colour : Rendered(window)) EXPECT_EQ(colour, kBlack);
  EXPECT_EQ(window.TrayIconIndex(), 1);
  EXPECT_TRUE(window.LedStatusTimer->isActive());
}

TEST_F(MainFormTest, APollOutstandingAtExitNeverReachesTheWindow) {
  // Answers leave the modem late, after the window is gone.
  modem_.reset();
  qbxsim::SimSegmentOptions options = qbxsim::SimSegmentOptions::ConnectedQuiet();
  // The fixture's modem answers without this delay, so it is replaced by a new one, and the
  // current device must then take the new modem's MAC.
  options.delay_ms = 300;
  modem_ = std::make_unique<qbxsim::SimSegment>(options);
  ASSERT_TRUE(modem_->Start());
  QxMVCPDevice::Current().mac = modem_->MacText(modem_->ModemIndex(0));

  {
    TFM_Main window;
    window.show();
    // The first poll is already out, and since no events have been processed its answer cannot
    // have been handled.
    ASSERT_EQ(client_->PendingCount(), 1u);
  }
  // Destroying the window withdraws its call at once, without waiting for the answer.
  EXPECT_EQ(client_->PendingCount(), 0u);
  // Makes sure that the modem did answer, or the checks after it would prove nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return modem_->Stats().answers >= 1; }, kReplyWaitMs));
  QTest::qWait(100);  // the late answer is read and dropped by the client
  EXPECT_EQ(client_->PendingCount(), 0u);
}

TEST_F(MainFormTest, APollOutstandingWhenTheWindowClosesChangesNothing) {
  modem_.reset();
  qbxsim::SimSegmentOptions options = qbxsim::SimSegmentOptions::ConnectedQuiet();
  options.delay_ms = 300;
  modem_ = std::make_unique<qbxsim::SimSegment>(options);
  ASSERT_TRUE(modem_->Start());
  QxMVCPDevice::Current().mac = modem_->MacText(modem_->ModemIndex(0));

  TFM_Main window;
  int closed = 0;
  QObject::connect(&window, &TFM_Main::Closed, [&] { ++closed; });
  window.show();
  // Unlike the test above, the window object outlives the poll: a late reply could still reach it
  // and must not restart its timers or set its status.
  window.close();
  EXPECT_EQ(closed, 1);
  // Closing releases both icons, though the object itself lives on.
  EXPECT_TRUE(window.OnlineIcon().isNull());
  EXPECT_TRUE(window.OfflineIcon().isNull());
  ASSERT_TRUE(QTest::qWaitFor([&] { return client_->PendingCount() == 0; }, kReplyWaitMs));
  // No poll had completed before the close, so any text here would come from the late reply.
  EXPECT_TRUE(Status(window).isEmpty());
  EXPECT_FALSE(window.LedStatusTimer->isActive());
  EXPECT_FALSE(window.BlinkTimer->isActive());
}

TEST_F(MainFormTest, SetupOpensOneDiagnosticDialogPerClick) {
  TFM_Main window;
  int made = 0;
  window.SetDiagnosticDialogFactory([&made](QWidget* owner) {
    ++made;
    // The flag makes the dialog a window of its own although it has a parent. It is returned
    // hidden, so the visibility check below proves that the main window shows it.
    auto* dialog = new QWidget(owner, Qt::Window);
    dialog->setObjectName(QStringLiteral("TestDiagnostic"));
    return dialog;
  });
  QTest::mouseClick(window.IMG_Diagnostic, Qt::LeftButton);
  QTest::mouseClick(window.Label1, Qt::LeftButton);
  EXPECT_EQ(made, 2);
  // Finding the dialogs among the window's children proves that the factory was given the window
  // as owner, which also deletes them with it.
  const auto dialogs = window.findChildren<QWidget*>(QStringLiteral("TestDiagnostic"));
  ASSERT_EQ(dialogs.size(), 2);
  for (QWidget* dialog : dialogs) EXPECT_TRUE(dialog->isVisible());
}

TEST_F(MainFormTest, ADiagnosticDialogThatCannotBeMadeLeavesAMessage) {
  // Factories that fail in different ways, each with the text expected in the status bar. An
  // exception must be caught within the click handler, since Qt does not support throwing through
  // its event delivery; a thrown int shows that types other than Exception are caught too.
  struct Case {
    const char* name;
    DiagnosticDialogFactory factory;
    const char* status;
  };
  const Case cases[] = {
      {"no factory", nullptr, "The diagnostic dialog is not available in this build."},
      {"an error", [](QWidget*) -> QWidget* { throw Exception("dialog failed", -1015); },
       "dialog failed"},
      {"nothing made", [](QWidget*) -> QWidget* { return nullptr; },
       "The diagnostic dialog could not be opened."},
      {"something else thrown", [](QWidget*) -> QWidget* { throw 42; },
       "The diagnostic dialog could not be opened."},
  };
  TFM_Main window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two neighbouring cases expect the same text, so a message left from the one before could
    // pass for the new one.
    window.StatusBar->clearMessage();
    window.SetDiagnosticDialogFactory(c.factory);
    QTest::mouseClick(window.Label1, Qt::LeftButton);
    EXPECT_EQ(Status(window), c.status);
  }
}

}  // namespace
