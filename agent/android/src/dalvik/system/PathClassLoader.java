package dalvik.system;

import dev.halvero.phonehost.NativeLoader;
import dev.halvero.phonehost.PhoneState;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A class loader over archives on the phone (paths as the phone names them). Native
 * libraries come from the phone's /system/lib64, are bound to this loader alone, and
 * load only where the native loader's rule lets this loader (dev.halvero.phonehost.NativeLoader).
 */
public class PathClassLoader extends ClassLoader {
    private final String dexPath;
    private final URLClassLoader archives;

    public PathClassLoader(String dexPath, ClassLoader parent) {
        this(dexPath, null, parent);
    }

    public PathClassLoader(String dexPath, String librarySearchPath, ClassLoader parent) {
        super(parent);
        this.dexPath = dexPath;
        List<URL> urls = new ArrayList<>();
        for (String part : dexPath.split(":")) {
            Path file = PhoneState.phoneFile(part);
            if (file != null && Files.isRegularFile(file)) {
                try {
                    urls.add(file.toUri().toURL());
                } catch (MalformedURLException ignored) {
                    // Not an archive this loader can read.
                }
            }
        }
        archives = new URLClassLoader(urls.toArray(new URL[0]), null);
    }

    @Override
    protected Class<?> findClass(String name) throws ClassNotFoundException {
        String file = name.replace('.', '/') + ".class";
        try (java.io.InputStream in = archives.getResourceAsStream(file)) {
            if (in != null) {
                byte[] bytes = in.readAllBytes();
                return defineClass(name, bytes, 0, bytes.length);
            }
        } catch (java.io.IOException e) {
            throw new ClassNotFoundException(name, e);
        }
        throw new ClassNotFoundException("Didn't find class \"" + name + "\" on path: DexPathList[[zip file \""
                + dexPath + "\"],nativeLibraryDirectories=[/system/lib64]]");
    }

    /** The library from the phone's /system/lib64, if this loader's linker namespace may load it. */
    @Override
    public String findLibrary(String name) {
        String phonePath = "/system/lib64/lib" + name + ".so";
        Path lib = PhoneState.phoneFile(phonePath);
        if (lib == null || !Files.isRegularFile(lib)) {
            return null;
        }
        NativeLoader.checkLoad(this, dexPath, phonePath);
        return lib.toAbsolutePath().toString();
    }

    @Override
    public String toString() {
        return "dalvik.system.PathClassLoader[DexPathList[[zip file \"" + dexPath + "\"]]]";
    }
}
