#pragma once

#include <QString>

#include <functional>

class QTreeWidget;
class QWidget;

// Sends a user's ".m3u" playlist to the maker's server within the daily limit that the server
// keeps for the user's public address. GUI thread only; every network wait blocks it.
class FileUploader {
public:
    // What the limit check learnt: only a JSON true allows, only a JSON false refuses; any other
    // reply, and no reply, is a failure of the server.
    enum class LimitAnswer { allowed, refused, failed };

    FileUploader(QTreeWidget* tree_widget, std::function<void()> refresh_callback);

    // True only when the file reached the server.
    bool upload_file();
    bool upload_to_server(const QString& file_path);
    bool check_limit();  // ask_limit() == allowed
    LimitAnswer ask_limit();
    QString get_ip_address();

    QTreeWidget* tree_widget = nullptr;      // only its window is used, as the dialogs' parent
    std::function<void()> refresh_callback;  // after a successful upload
    QString server_url;
    QString user_ip;
};

// True for the text of an IPv4 address (four decimal numbers 0 to 255) or an IPv6 address.
bool is_ip_address_text(const QString& text);

// Test seam: stands in for QFileDialog::getOpenFileName; an empty function goes back to it.
using OpenFileDialog =
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)>;
void set_open_file_dialog_for_tests(OpenFileDialog dialog);
