/*
 * The virtual phone's "android_servers" library: the natives of the system server's
 * DisplayControl. Each hands over to the host layer's compositor. The JVM binds these
 * only for the class loader that loaded the library, as the phone's runtime does, so
 * DisplayControl works only after the library was loaded for its own class loader.
 */
#include <jni.h>

static jclass compositor(JNIEnv* env) {
  return (*env)->FindClass(env, "dev/halvero/phonehost/Compositor");
}

static jobject create_display(JNIEnv* env, jstring name, jboolean secure) {
  jclass c = compositor(env);
  if (c == NULL) return NULL;
  jmethodID m = (*env)->GetStaticMethodID(env, c, "createDisplay", "(Ljava/lang/String;Z)Landroid/os/IBinder;");
  if (m == NULL) return NULL;
  return (*env)->CallStaticObjectMethod(env, c, m, name, secure);
}

static void destroy_display(JNIEnv* env, jobject token) {
  jclass c = compositor(env);
  if (c == NULL) return;
  jmethodID m = (*env)->GetStaticMethodID(env, c, "destroyDisplay", "(Landroid/os/IBinder;)V");
  if (m == NULL) return;
  (*env)->CallStaticVoidMethod(env, c, m, token);
}

/*
 * The releases pass more after the name and the secure flag (14: the refresh rate;
 * 15: a unique id and the rate; 16: also whether to optimise for power). One library
 * serves them all, so these read only the two leading arguments: the trailing ones,
 * passed in registers by the caller who also owns them, are simply left unread.
 */
JNIEXPORT jobject JNICALL Java_com_android_server_display_DisplayControl_nativeCreateDisplay(
    JNIEnv* env, jclass self, jstring name, jboolean secure) {
  (void)self;
  return create_display(env, name, secure);
}

JNIEXPORT jobject JNICALL Java_com_android_server_display_DisplayControl_nativeCreateVirtualDisplay(
    JNIEnv* env, jclass self, jstring name, jboolean secure) {
  (void)self;
  return create_display(env, name, secure);
}

JNIEXPORT void JNICALL Java_com_android_server_display_DisplayControl_nativeDestroyDisplay(
    JNIEnv* env, jclass self, jobject token) {
  (void)self;
  destroy_display(env, token);
}

JNIEXPORT void JNICALL Java_com_android_server_display_DisplayControl_nativeDestroyVirtualDisplay(
    JNIEnv* env, jclass self, jobject token) {
  (void)self;
  destroy_display(env, token);
}

JNIEXPORT jlongArray JNICALL Java_com_android_server_display_DisplayControl_nativeGetPhysicalDisplayIds(
    JNIEnv* env, jclass self) {
  (void)self;
  jclass c = compositor(env);
  if (c == NULL) return NULL;
  jmethodID m = (*env)->GetStaticMethodID(env, c, "physicalDisplayIds", "()[J");
  if (m == NULL) return NULL;
  return (jlongArray)(*env)->CallStaticObjectMethod(env, c, m);
}

JNIEXPORT jobject JNICALL Java_com_android_server_display_DisplayControl_nativeGetPhysicalDisplayToken(
    JNIEnv* env, jclass self, jlong id) {
  (void)self;
  jclass c = compositor(env);
  if (c == NULL) return NULL;
  jmethodID m = (*env)->GetStaticMethodID(env, c, "physicalDisplayToken", "(J)Landroid/os/IBinder;");
  if (m == NULL) return NULL;
  return (*env)->CallStaticObjectMethod(env, c, m, id);
}
