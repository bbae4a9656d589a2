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
  const bool display = HasDisplay();

  // An installer may run on a machine without any display: that road never
  // makes a window, so it needs no window system at all.
  std::unique_ptr<QCoreApplication> application;
  if (headless && !display) {
    application = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    auto* gui = new QApplication(argc, argv);
    EnsureArtwork();
    // The first event loop to run is the discovery's 3 s wait.
    QTimer::singleShot(0, gui, &WarmUpForms);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/qbxdiag/program_icon.png")));
    application.reset(gui);
  }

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

  StartupSequence sequence(args, QCoreApplication::applicationDirPath().toStdString(), registry,
                           settings, *ui);
  return sequence.Run().exit_code;
}
