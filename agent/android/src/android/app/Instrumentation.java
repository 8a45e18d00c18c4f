package android.app;

import android.content.Context;

public class Instrumentation {
    public static Application newApplication(Class<?> clazz, Context context)
            throws InstantiationException, IllegalAccessException, ClassNotFoundException {
        try {
            Application app = (Application) clazz.getDeclaredConstructor().newInstance();
            app.attach(context);
            return app;
        } catch (java.lang.reflect.InvocationTargetException | NoSuchMethodException e) {
            throw new InstantiationException(e.toString());
        }
    }
}
