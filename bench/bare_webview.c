/* The baseline of the start-up benchmark: a bare WebKitGTK window, sized and maximised like the
 * program's, that loads a page of a given size from memory and marks, as the program does with
 * DUDO_STARTUP_TRACE, its page's first message and its first drawing after the page was committed.
 *   bare_webview PAGE_BYTES
 * The baseline of the bridge benchmark: the same window whose page's script messages are answered
 * through WebKit's own reply with ANSWER (a JSON text). It prints "ready" once its page has loaded,
 * then runs each line of its standard input as the body of an async function in the page and
 * prints the value it settles with, as JSON.
 *   bare_webview --bridge ANSWER */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static gboolean committed, drawn, messaged;

static void mark(const char *what) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(stderr, "startup: %s %lld\n", what, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fflush(stderr);
}

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer d) {
    (void)m, (void)r, (void)d;
    if (!messaged) {
        messaged = TRUE;
        mark("first-command");
    }
}

static void on_load_changed(WebKitWebView *v, WebKitLoadEvent event, gpointer d) {
    (void)v, (void)d;
    if (event == WEBKIT_LOAD_COMMITTED) committed = TRUE;
}

static gboolean on_draw(GtkWidget *w, cairo_t *cr, gpointer d) {
    (void)w, (void)cr, (void)d;
    if (committed && !drawn) {
        drawn = TRUE;
        mark("first-draw");
    }
    return FALSE;
}

/* A document of exactly `size` bytes: padding in a comment, then the script that sends the first
 * message, so the whole document is parsed before it runs (like the program's module script). */
static char *page_of_size(size_t size) {
    const char *head = "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>bare</title>"
                       "</head><body><div id=\"root\"></div><!--";
    const char *tail = "--><script>window.webkit.messageHandlers.bench.postMessage('start');</script>"
                       "</body></html>";
    size_t fixed = strlen(head) + strlen(tail);
    size_t pad = size > fixed ? size - fixed : 0;
    char *page = malloc(fixed + pad + 1);
    strcpy(page, head);
    char *p = page + strlen(head);
    for (size_t i = 0; i < pad; ++i) p[i] = (i % 80 == 79) ? '\n' : 'x';
    strcpy(p + pad, tail);
    return page;
}

static const char *answer;

static gboolean on_bridge_message(WebKitUserContentManager *m, JSCValue *message,
                                  WebKitScriptMessageReply *reply, gpointer d) {
    (void)m, (void)d;
    /* Read like the program reads its calls, answered with a value made from JSON. */
    char *text = jsc_value_is_string(message) ? jsc_value_to_string(message) : NULL;
    JSCValue *value = jsc_value_new_from_json(jsc_value_get_context(message), answer);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_free(text);
    return TRUE;
}

static void on_bridge_loaded(WebKitWebView *v, WebKitLoadEvent event, gpointer d) {
    (void)v, (void)d;
    if (event != WEBKIT_LOAD_FINISHED) return;
    printf("ready\n");
    fflush(stdout);
}

static void on_ran(GObject *view, GAsyncResult *result, gpointer d) {
    (void)d;
    GError *error = NULL;
    JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                          result, &error);
    char *json = value ? jsc_value_to_json(value, 0) : NULL;
    printf("%s\n", json ? json : "null");
    fflush(stdout);
    g_free(json);
    if (value) g_object_unref(value);
    g_clear_error(&error);
}

static gboolean on_stdin(GIOChannel *in, GIOCondition c, gpointer view) {
    (void)c;
    char *line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), line, -1, NULL, NULL,
                                                   NULL, NULL, on_ran, NULL);
    g_free(line);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
    gboolean bridge = argc > 2 && strcmp(argv[1], "--bridge") == 0;
    size_t size = argc > 1 && !bridge ? strtoul(argv[1], NULL, 10) : 0;
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 680, 600);
    gtk_window_maximize(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    if (bridge) {
        answer = argv[2];
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench",
                                                                               NULL);
        g_signal_connect(content, "script-message-with-reply-received::bench",
                         G_CALLBACK(on_bridge_message), NULL);
    } else {
        webkit_user_content_manager_register_script_message_handler(content, "bench");
        g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    }
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
    if (bridge) {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_bridge_loaded), NULL);
        GIOChannel *in = g_io_channel_unix_new(0);
        g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, view);
        gtk_container_add(GTK_CONTAINER(window), view);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bare</title>",
                                  "http://localhost/");
        gtk_widget_show_all(window);
        gtk_main();
        return 0;
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);

    char *page = page_of_size(size);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, NULL);
    free(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
