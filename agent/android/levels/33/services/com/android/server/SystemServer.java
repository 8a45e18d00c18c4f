package com.android.server;

/** The system server's entry class; here only so every release's services archive has one. */
public final class SystemServer {
    private SystemServer() {}
}
