/* A stand-in Secret Service for the key store tests, on a private session
 * bus: it speaks just enough of org.freedesktop.Secret.Service for storing
 * and looking up a password, and it plays a desktop where nobody sits at the
 * screen. It has no default collection, so storing asks for one to be made,
 * and it holds one item in a locked collection, so reading asks for it to be
 * unlocked; both go through a prompt that is never answered (a cancelled
 * prompt is dismissed, as a real service does). Once the file named by the
 * first argument exists, the store answers: the item is unlocked and read.
 *
 * Usage: secret_standin ANSWER_FILE ITEM_ACCOUNT
 * Prints "ready" once it owns the name. The item's secret is 32 bytes of 0x42.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define BASE "/org/freedesktop/secrets"
#define ITEM BASE "/collection/login/1"
#define SESSION BASE "/session/s1"

static const char *xml =
    "<node>"
    " <interface name='org.freedesktop.Secret.Service'>"
    "  <method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "   <arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
    "  <method name='SearchItems'><arg type='a{ss}' direction='in'/>"
    "   <arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
    "  <method name='Unlock'><arg type='ao' direction='in'/>"
    "   <arg type='ao' direction='out'/><arg type='o' direction='out'/></method>"
    "  <method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='a{o(oayays)}' direction='out'/></method>"
    "  <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='CreateCollection'><arg type='a{sv}' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
    " </interface>"
    " <interface name='org.freedesktop.Secret.Prompt'>"
    "  <method name='Prompt'><arg type='s' direction='in'/></method>"
    "  <method name='Dismiss'/>"
    "  <signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
    " </interface>"
    "</node>";

static GDBusNodeInfo *info;
static const char *answerFile;
static const char *account;
static int prompts;

static gboolean answering(void) { return access(answerFile, F_OK) == 0; }

static gboolean isOurItem(GVariant *attrs) {
  const char *service = NULL, *acct = NULL;
  g_variant_lookup(attrs, "service", "&s", &service);
  g_variant_lookup(attrs, "account", "&s", &acct);
  return service && acct && strcmp(service, "app.tandrelle.vond.device-key") == 0 && strcmp(acct, account) == 0;
}

static void promptCall(GDBusConnection *conn, const char *sender, const char *path, const char *iface,
                       const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer ud) {
  (void)sender;
  (void)iface;
  (void)params;
  fprintf(stderr, "standin: %s on %s\n", method, path);
  g_dbus_method_invocation_return_value(inv, NULL);
  /* Prompt: nobody is there to answer. Dismiss: the empty result of the prompt's kind. */
  if (strcmp(method, "Dismiss") == 0) {
    GVariant *none = ud ? g_variant_new_object_path("/") : g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, NULL, 0);
    g_dbus_connection_emit_signal(conn, NULL, path, "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", TRUE, none), NULL);
  }
}

static const GDBusInterfaceVTable promptVtable = {promptCall, NULL, NULL, {0}};

/* A prompt whose result is a collection (made) or a list of objects (unlocked). */
static char *newPrompt(GDBusConnection *conn, gboolean makesCollection) {
  char *path = g_strdup_printf(BASE "/prompt/p%d", ++prompts);
  g_dbus_connection_register_object(conn, path, info->interfaces[1], &promptVtable,
                                    makesCollection ? GINT_TO_POINTER(1) : NULL, NULL, NULL);
  return path;
}

static void serviceCall(GDBusConnection *conn, const char *sender, const char *path, const char *iface,
                        const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer ud) {
  (void)sender;
  (void)path;
  (void)iface;
  (void)ud;
  fprintf(stderr, "standin: %s\n", method);
  if (strcmp(method, "OpenSession") == 0) {
    const char *algorithm = NULL;
    g_variant_get(params, "(&sv)", &algorithm, NULL);
    if (strcmp(algorithm, "plain") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), SESSION));
  } else if (strcmp(method, "SearchItems") == 0) {
    GVariant *attrs = g_variant_get_child_value(params, 0);
    GVariantBuilder unlocked, locked;
    g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
    g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
    if (isOurItem(attrs)) g_variant_builder_add(answering() ? &unlocked : &locked, "o", ITEM);
    g_variant_unref(attrs);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aoao)", &unlocked, &locked));
  } else if (strcmp(method, "Unlock") == 0) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ao"));
    if (answering()) {
      GVariant *objects = g_variant_get_child_value(params, 0);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@aoo)", objects, "/"));
      return;
    }
    char *prompt = newPrompt(conn, FALSE);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aoo)", &none, prompt));
    g_free(prompt);
  } else if (strcmp(method, "GetSecrets") == 0) {
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
    if (answering()) {
      guint8 secret[32];
      memset(secret, 0x42, sizeof secret);
      g_variant_builder_add(
          &out, "{o(o@ay@ays)}", ITEM, SESSION, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret, sizeof secret, 1), "application/octet-stream");
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a{o(oayays)})", &out));
  } else if (strcmp(method, "ReadAlias") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/"));
  } else if (strcmp(method, "CreateCollection") == 0) {
    char *prompt = newPrompt(conn, TRUE);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", "/", prompt));
    g_free(prompt);
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

static const GDBusInterfaceVTable serviceVtable = {serviceCall, NULL, NULL, {0}};

static void onBus(GDBusConnection *conn, const char *name, gpointer ud) {
  (void)name;
  (void)ud;
  g_dbus_connection_register_object(conn, BASE, info->interfaces[0], &serviceVtable, NULL, NULL, NULL);
}

static void onName(GDBusConnection *conn, const char *name, gpointer ud) {
  (void)conn;
  (void)name;
  (void)ud;
  printf("ready\n");
  fflush(stdout);
}

static void onLost(GDBusConnection *conn, const char *name, gpointer ud) {
  (void)conn;
  (void)ud;
  fprintf(stderr, "standin: cannot own %s\n", name);
  _exit(1);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: secret_standin ANSWER_FILE ITEM_ACCOUNT\n");
    return 2;
  }
  answerFile = argv[1];
  account = argv[2];
  info = g_dbus_node_info_new_for_xml(xml, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName, onLost,
                 NULL, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
