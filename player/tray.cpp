/*
 * Puts the player in the system tray and ties the icon and its menu to the window. The exit entry
 * calls close(), so it reaches closeEvent and stops playback as closing the window does, while a
 * click on the icon merely hides or shows the window and leaves closeEvent out of it.
 */
#include "player/radio_player.h"

#include <QAction>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>

void RadioPlayer::init_tray_icon()
{
    tray_icon = new QSystemTrayIcon(this);
    // The bare name resolves against the working directory, the root folder of an installed copy.
    tray_icon->setIcon(QIcon(QStringLiteral("icon.png")));
    tray_icon->setToolTip(QStringLiteral("Wavelark"));

    // The menu has no parent and lives as long as the tray icon.
    auto* menu = new QMenu();
    connect(tray_icon, &QObject::destroyed, menu, &QObject::deleteLater);
    auto* open_action = new QAction(QStringLiteral("Открыть"), this);
    connect(open_action, &QAction::triggered, this, &RadioPlayer::show_window);
    menu->addAction(open_action);
    auto* exit_action = new QAction(QStringLiteral("Выход"), this);
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    menu->addAction(exit_action);
    tray_icon->setContextMenu(menu);

    connect(tray_icon, &QSystemTrayIcon::activated, this, &RadioPlayer::on_tray_icon_activated);
    tray_icon->show();
}

void RadioPlayer::on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Trigger is a plain click. Other reasons, such as the request for the context menu, must not
    // toggle the window.
    if (reason != QSystemTrayIcon::Trigger)
        return;
    if (isVisible())
        setVisible(false);
    else
        show_window();
}

void RadioPlayer::show_window()
{
    // Also brings a minimised window back to its normal size; the next two calls put it in front
    // and ask for the keyboard focus.
    showNormal();
    raise();
    activateWindow();
}

void RadioPlayer::show_about()
{
    QMessageBox::information(
        this, QStringLiteral("О программе"),
        QStringLiteral("Программа для прослушивания интернет 📻 и 📺. версия программы " WAVELARK_VERSION)
            + QStringLiteral("Разработчик: Corvane, https://corvane.example, 2026."));
}

void RadioPlayer::closeEvent(QCloseEvent* event)
{
    if (player)
        player->command({QStringLiteral("stop")});
    event->accept();
}
