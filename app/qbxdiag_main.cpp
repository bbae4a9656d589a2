// qbxdiag: the QBX-460E Ethernet diagnostic utility.
//
//   qbxdiag                        finds the modem, may ask once for the PPP
//                                  credentials, then shows the light panel
//   qbxdiag /U<user> /P<password>  writes the PPP credentials into the modem
//                                  without any window (for installers)
//
// The exit code is always 0; the registry value PPPPWDChanged tells an
// installer what happened.

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/artwork.h"
#include "app/catalogue/catalogue.h"
#include "app/form_style.h"
#include "app/startup_sequence.h"
#include "app/startup_trace.h"
#include "app/startup_ui.h"
#include "platform/registry_store.h"
#include "platform/settings.h"

int main(int argc, char** argv) {
  MarkProcessStart();
  // The arguments as given, before the toolkit takes its own out of them.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool headless = args.size() == 2;

  // An installer may run where no display can be opened: that road never
  // makes a window, so it needs no window system at all. A display that is
  // named but cannot be opened is recognised instead of ending the process.
  std::unique_ptr<QCoreApplication> application;
  bool display = HasDisplay();
  if (display) {
    const DisplayChoice choice = DisplayChoice::FromEnvironment();
    qputenv("QT_QPA_PLATFORM", choice.platforms);
    auto* gui = new QApplication(argc, argv);
    application.reset(gui);
    display = choice.Opened();
    if (display) {
      EnsureArtwork();
      // The first event loop to run is the discovery's 3 s wait.
      QTimer::singleShot(0, gui, &WarmUpForms);
      QApplication::setWindowIcon(QIcon(QStringLiteral(":/qbxdiag/program_icon.png")));
    }
  }
  if (!display && !headless) {
    std::fprintf(stderr, "qbxdiag: %s\n", kNoDisplayMessage);
    return 0;
  }
  if (!application) application = std::make_unique<QCoreApplication>(argc, argv);

  catalogue::Build();

  std::vector<std::string> problems;
  const Settings settings = Settings::Load(Settings::DefaultPath(), &problems);
  for (const std::string& problem : problems)
    std::fprintf(stderr, "qbxdiag: %s\n", problem.c_str());
  RegistryStore registry = RegistryStore::FromEnvironment();
  registry.SetProblemSink(
      [](const std::string& problem) { std::fprintf(stderr, "qbxdiag: %s\n", problem.c_str()); });

  std::unique_ptr<StartupUi> ui;
  if (headless && !display) {
    ui = std::make_unique<ConsoleStartupUi>();
  } else {
    ui = std::make_unique<WidgetStartupUi>(/*echo_to_stderr=*/headless);
  }

  // Message files beside the program (a build tree) come first; an
  // installed program finds its own in the system's data folder.
  std::vector<std::string> message_dirs = {QCoreApplication::applicationDirPath().toStdString()};
#ifdef QBXDIAG_DATA_DIR
  message_dirs.emplace_back(QBXDIAG_DATA_DIR);
#endif
  StartupSequence sequence(args, std::move(message_dirs), registry, settings, *ui);
  return sequence.Run().exit_code;
}
