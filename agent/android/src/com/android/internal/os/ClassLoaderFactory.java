package com.android.internal.os;

import dalvik.system.PathClassLoader;
import dev.halvero.phonehost.NativeLoader;

/**
 * How the platform makes class loaders for its own code (the system server's over
 * services.jar among them): a path class loader plus a linker namespace of its own,
 * which the native loader then uses for the loader's libraries.
 */
public class ClassLoaderFactory {
    private ClassLoaderFactory() {}

    public static String getPathClassLoaderName() { return "dalvik.system.PathClassLoader"; }

    public static boolean isPathClassLoaderName(String name) {
        return name == null || getPathClassLoaderName().equals(name) || "dalvik.system.DexClassLoader".equals(name);
    }

    public static ClassLoader createClassLoader(String dexPath, String librarySearchPath, String libraryPermittedPath,
            ClassLoader parent, int targetSdkVersion, boolean isNamespaceShared, String classLoaderName) {
        if (!isPathClassLoaderName(classLoaderName)) {
            throw new AssertionError("Invalid classLoaderName: " + classLoaderName);
        }
        ClassLoader classLoader = new PathClassLoader(dexPath, librarySearchPath, parent);
        String errorMessage = createClassloaderNamespace(classLoader, targetSdkVersion, librarySearchPath,
                libraryPermittedPath, isNamespaceShared, dexPath, "ALL");
        if (errorMessage != null) {
            throw new UnsatisfiedLinkError("Unable to create namespace for the classloader " + classLoader + ": "
                    + errorMessage);
        }
        return classLoader;
    }

    private static String createClassloaderNamespace(ClassLoader classLoader, int targetSdkVersion,
            String librarySearchPath, String libraryPermittedPath, boolean isNamespaceShared, String dexPath,
            String sonameList) {
        return NativeLoader.createNamespace(classLoader, isNamespaceShared, librarySearchPath, libraryPermittedPath);
    }
}
