// Shows its one argument in an information box captioned "Wavelark" with one OK button, and ends
// when the box is closed. The recorder starts it and waits for it where the system has no message
// box of its own, passing the text as UTF-8; Qt's accessibility makes the box readable by a screen reader.
#include <QApplication>
#include <QMessageBox>
#include <QString>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString text = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    QMessageBox box(QMessageBox::Information, QStringLiteral("Wavelark"), text, QMessageBox::Ok);
    box.setAccessibleName(QStringLiteral("Wavelark"));
    box.setAccessibleDescription(text);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return 0;
}
