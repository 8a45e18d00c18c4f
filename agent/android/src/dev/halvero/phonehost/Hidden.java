package dev.halvero.phonehost;

import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;

/**
 * Makes platform objects through their private constructors. The host classes declare
 * only what each release declares, so the simulation cannot call a constructor the
 * release keeps private (or one with types we do not model); it reaches it here, the
 * way the platform's own factories would.
 */
public final class Hidden {
    private Hidden() {}

    public static <T> T construct(Class<T> type, Class<?>[] parameters, Object... arguments) {
        try {
            Constructor<T> constructor = type.getDeclaredConstructor(parameters);
            constructor.setAccessible(true);
            return constructor.newInstance(arguments);
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            if (cause instanceof RuntimeException) {
                throw (RuntimeException) cause;
            }
            if (cause instanceof Error) {
                throw (Error) cause;
            }
            throw new IllegalStateException(cause);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("host layer: no constructor of " + type.getName(), e);
        }
    }
}
