// The message box as a GTK message dialog with the error icon.
#include <gtk/gtk.h>

#include "platform/message_box.h"

namespace orvane::platform {

// Blocks until the user closes the dialog. False means GTK could not start, for example without a
// display.
bool message_box(const std::string& caption, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The text is an argument to "%s", so a percent sign in it is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(reinterpret_cast<GtkWindow*>(dialog), caption.c_str());
  gtk_window_set_position(reinterpret_cast<GtkWindow*>(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(reinterpret_cast<GtkDialog*>(dialog));
  // The pending events are worked off below because no main loop need follow to take the dialog
  // off the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

// No, closing the dialog and a missing display all give false.
bool ask_yes_no(const std::string& caption, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(reinterpret_cast<GtkWindow*>(dialog), caption.c_str());
  gtk_window_set_position(reinterpret_cast<GtkWindow*>(dialog), GTK_WIN_POS_CENTER);
  const int answer = gtk_dialog_run(reinterpret_cast<GtkDialog*>(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return answer == GTK_RESPONSE_YES;
}

}  // namespace orvane::platform
