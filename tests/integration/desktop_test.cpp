// What the desktop sees of the main window: its icon and window class (which the desktop entry
// names), and a web content area of the configured size, the menu bar taking room of its own.
#include "config/app_config.h"
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace pellwick::itest {
namespace {

void serve_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
}

struct XWindow {
    ::Display* display = nullptr;
    ::Window id = 0;
};

XWindow x_window_of(Program& program) {
    XWindow window;
    program.on_main([&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(program.window()->gtk_window()));
        window.display = GDK_WINDOW_XDISPLAY(gdk);
        window.id = GDK_WINDOW_XID(gdk);
    });
    return window;
}

// The values of a 32-bit CARDINAL property (Xlib hands them over as longs).
std::vector<unsigned long> cardinals(Program& program, const XWindow& window, const char* name) {
    std::vector<unsigned long> values;
    program.on_main([&] {
        Atom property = XInternAtom(window.display, name, False), type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(window.display, window.id, property, 0, 1 << 20, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            auto* longs = reinterpret_cast<unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data)
            XFree(data);
    });
    return values;
}

std::string desktop_entry_value(const char* key) {
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(file, PELLWICK_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr)) {
        gchar* text = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
        value = text ? text : "";
        g_free(text);
    }
    g_key_file_free(file);
    return value;
}

TEST(Desktop, TheWindowCarriesTheApplicationIconAndTheEntrysWindowClass) {
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(eventually([&] {
            auto visible = program.window()->is_visible();
            return visible && *visible;
        }));
        XWindow window = x_window_of(program);

        // _NET_WM_ICON: width, height, then ARGB pixels; ours is the configured 32 x 32 image.
        std::vector<unsigned long> icon;
        ASSERT_TRUE(eventually([&] {
            icon = cardinals(program, window, "_NET_WM_ICON");
            return !icon.empty();
        }));
        const auto& rgba = program.app().config().window_icon;
        constexpr int size = config::WINDOW_ICON_SIZE;
        ASSERT_EQ(rgba.size(), size_t(size * size * 4));
        ASSERT_GE(icon.size(), size_t(2 + size * size));
        ASSERT_EQ(icon[0], unsigned(size));
        ASSERT_EQ(icon[1], unsigned(size));
        int opaque = 0, clear = 0;
        for (int i = 0; i < size * size; ++i) {
            unsigned long argb = (unsigned long)rgba[i * 4 + 3] << 24 | rgba[i * 4] << 16 |
                                 rgba[i * 4 + 1] << 8 | rgba[i * 4 + 2];
            ASSERT_EQ(icon[2 + i] & 0xffffffff, argb) << "pixel " << i;
            opaque += rgba[i * 4 + 3] == 0xff;
            clear += rgba[i * 4 + 3] == 0;
        }
        // A drawn icon: a tile with transparent rounded corners, not an empty or solid image.
        EXPECT_GT(opaque, size * size / 2);
        EXPECT_GT(clear, 0);

        // The desktop entry's StartupWMClass names the window's class, so launchers group the
        // window under the entry.
        std::string wm_name, wm_class;
        program.on_main([&] {
            XClassHint hint{};
            if (XGetClassHint(window.display, window.id, &hint)) {
                wm_name = hint.res_name ? hint.res_name : "";
                wm_class = hint.res_class ? hint.res_class : "";
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        });
        std::string startup = desktop_entry_value("StartupWMClass");
        EXPECT_EQ(startup, build_settings::BUNDLE_IDENTIFIER);
        EXPECT_TRUE(startup == wm_name || startup == wm_class) << wm_name << " / " << wm_class;
        EXPECT_EQ(desktop_entry_value("Icon"), build_settings::BUNDLE_IDENTIFIER);
    });
}

TEST(Desktop, TheWebContentIs1280By860AtFirstStartAndNeverSmallerThan480By600) {
    start_window_manager();
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        auto content = [&] {
            std::pair<int, int> size;
            program.on_main([&] {
                GtkWidget* view = GTK_WIDGET(program.window()->web_view());
                size = {gtk_widget_get_allocated_width(view),
                        gtk_widget_get_allocated_height(view)};
            });
            return size;
        };
        ASSERT_TRUE(eventually([&] {
            auto visible = program.window()->is_visible();
            return visible && *visible && content().first > 1;
        }));
        EXPECT_TRUE(eventually([&] {
            return content() == std::pair{1280, 860};
        })) << content().first
            << " x " << content().second;
        // What the page itself is given.
        ASSERT_TRUE(program.showing("http://localhost:3100/apps"));
        EXPECT_EQ(program.js("return [innerWidth, innerHeight];"), nlohmann::json({1280, 860}));

        // The user drags the window as small as the window manager lets it be.
        XWindow window = x_window_of(program);
        ASSERT_TRUE(xdotool({"windowsize", std::to_string(window.id), "100", "100"}));
        EXPECT_TRUE(eventually([&] {
            return content() == std::pair{480, 600};
        })) << content().first
            << " x " << content().second;
        EXPECT_TRUE(program.wait_for("innerWidth === 480 && innerHeight === 600"));
    });
}

} // namespace
} // namespace pellwick::itest
