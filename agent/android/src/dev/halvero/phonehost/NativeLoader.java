package dev.halvero.phonehost;

import java.util.Collections;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The native loader's rule for which class loader may load which library (ART's
 * libnativeloader, native_loader.cpp OpenNativeLibrary): a loader made through
 * ClassLoaderFactory has the namespace made for it (a shared one sees the system's
 * libraries, as the system server's own loader does); any other loader gets an isolated
 * namespace at its first load, which may not load /system/lib64 libraries. From Android
 * 15 on, an ART module with the same-partition rule lets code from a system partition
 * load a library of that partition given by absolute path (nativeloader.same_partition
 * in the state file: whether this phone's ART module has that rule).
 */
public final class NativeLoader {
    private static final class Namespace {
        final String name;
        final boolean shared;
        final String permitted;

        Namespace(String name, boolean shared, String permitted) {
            this.name = name;
            this.shared = shared;
            this.permitted = permitted == null ? "" : permitted;
        }
    }

    private static final Map<ClassLoader, Namespace> NAMESPACES = Collections.synchronizedMap(new WeakHashMap<>());
    private static final AtomicInteger NEXT = new AtomicInteger(1);

    private NativeLoader() {}

    /** ClassLoaderFactory's namespace for a loader: null, or the linker's error text. */
    public static String createNamespace(ClassLoader loader, boolean shared, String libraryPath, String permittedPath) {
        String name = "clns" + (shared ? "-shared" : "") + "-" + NEXT.getAndIncrement();
        if (!PhoneState.flag("nativeloader.shared_namespace", true)) {
            return "failed to create native namespace name:" + name + ", search_paths:" + libraryPath
                    + ", permitted_paths:" + permittedPath;
        }
        NAMESPACES.put(loader, new Namespace(name, shared, permittedPath));
        return null;
    }

    /** Refuses, as the phone's linker does, a library the loader's namespace may not load. */
    public static void checkLoad(ClassLoader loader, String dexPath, String phoneLibraryPath) {
        Namespace namespace = NAMESPACES.get(loader);
        boolean systemLibrary = phoneLibraryPath.startsWith("/system/lib");
        if (namespace == null) {
            if (systemLibrary && dexPath != null && dexPath.startsWith("/system/") && PhoneState.sdk() >= 35
                    && PhoneState.flag("nativeloader.same_partition", true)) {
                return;
            }
            namespace = new Namespace("clns-" + NEXT.getAndIncrement(), false, "");
            NAMESPACES.put(loader, namespace);
        }
        String directory = phoneLibraryPath.substring(0, phoneLibraryPath.lastIndexOf('/'));
        if (!systemLibrary || namespace.shared || (":" + namespace.permitted + ":").contains(":" + directory + ":")) {
            return;
        }
        throw new UnsatisfiedLinkError("dlopen failed: library \"" + phoneLibraryPath + "\" needed or dlopened by "
                + "\"/apex/com.android.art/lib64/libnativeloader.so\" is not accessible for the namespace \""
                + namespace.name + "\"");
    }
}
