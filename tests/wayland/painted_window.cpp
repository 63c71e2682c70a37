// Another application for the Wayland tests: a GTK window painted one colour all over, without decorations.
// brunq_painted_window --name NAME --color RRGGBB [--width W] [--height H]
// NAME is its app_id on Wayland, its WM_CLASS class under X11, and its title. GDK_BACKEND picks the back end.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double red = 0, green = 0, blue = 0;

gboolean paint(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, red, green, blue);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "painted";
  unsigned long rgb = 0;
  int width = 300, height = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* key = argv[i];
    const char* value = argv[i + 1];
    if (std::strcmp(key, "--name") == 0) name = value;
    else if (std::strcmp(key, "--color") == 0) rgb = std::strtoul(value, nullptr, 16);
    else if (std::strcmp(key, "--width") == 0) width = std::atoi(value);
    else if (std::strcmp(key, "--height") == 0) height = std::atoi(value);
  }
  red = double((rgb >> 16) & 0xff) / 255;
  green = double((rgb >> 8) & 0xff) / 255;
  blue = double(rgb & 0xff) / 255;
  g_set_prgname(name.c_str());
  gtk_init(&argc, &argv);
  gdk_set_program_class(name.c_str());  // after gtk_init, which sets its own
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), name.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(paint), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
