/*
 * Takes the name from Qt's application path, with a fixed one when that is empty.
 */
#include "platform/program_name.h"

#include <QCoreApplication>
#include <QFileInfo>

QString ProgramName() {
  const QString path = QCoreApplication::applicationFilePath();
  return path.isEmpty() ? QStringLiteral("qbxdiag") : QFileInfo(path).fileName();
}
