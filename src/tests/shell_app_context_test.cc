// What the program is built with: the window, the policy, the packed page, the self-update
// settings, and the thread with a large stack that builds them.
#include <pthread.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "desktop/page_policy.h"

namespace qm::shell {
namespace {

// Builds the application context without opening a window and compares its fixed values: window
// size and colours, page policy, start page and update settings. The icon is tested by decoding
// it, since bytes that are merely present could still fail to draw. A second test starts a thread
// with a requested stack size and has that thread report what it was given.
TEST(AppContext, TheWindowThePolicyAndTheUpdateSettings) {
  const AppContext context = build_app_context();
  const desktop::WindowConfig& window = context.desktop.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "QUELMORIA");
  EXPECT_EQ(window.start_path, "/index.html");
  EXPECT_EQ(window.geometry.default_width, 1280);
  EXPECT_EQ(window.geometry.default_height, 800);
  EXPECT_EQ(window.geometry.min_width, 960);
  EXPECT_EQ(window.geometry.min_height, 600);
  EXPECT_EQ(window.background[0], 0x05);
  EXPECT_EQ(window.background[1], 0x07);
  EXPECT_EQ(window.background[2], 0x0d);
  EXPECT_EQ(context.desktop.content_security_policy, desktop::kPagePolicy);
  EXPECT_NE(desktop::find_packed_asset(context.desktop.page, "/index.html"), nullptr);
  EXPECT_FALSE(context.app_id.empty());
  EXPECT_FALSE(context.version.empty());
  EXPECT_TRUE(context.update_endpoint.starts_with("https://"));
  EXPECT_TRUE(context.update_endpoint.ends_with(
      "/api/v1/launcher/update?target={{target}}&arch={{arch}}&current_version={{current_version}}"));
  EXPECT_EQ(context.update_endpoint.find("//api"), std::string::npos);
  EXPECT_FALSE(context.update_public_key.empty());

  // The icon is an image the desktop's loader can draw.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const std::string& icon = window.icon_png;
  // A null error pointer means that only the returned flag tells of a failure.
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr));
  // Closing tells the loader that no more data will come, so an icon cut short is reported here
  // and not by the write.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns the pixbuf, so it is checked before the loader is released.
  EXPECT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
  g_object_unref(loader);
}

TEST(AppContext, BuiltOnAThreadWithTheStackAsked) {
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_thread_with_stack(8 * 1024 * 1024, [&stack] {
    pthread_attr_t attributes;
    // A failed assertion here leaves only the lambda. The stack size then stays 0, and the
    // comparison at the end fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  // At least, not exactly, because the system may round a stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace qm::shell
