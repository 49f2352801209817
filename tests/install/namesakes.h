/* Functions of an application's own that share names with the library's
 * exports (namesakes.c). None of them may ever be called from the library. */
#ifndef NAMESAKES_H
#define NAMESAKES_H

/* How many times any namesake was called, and the last one's name. */
int namesake_calls(void);
const char *namesake_last_called(void);

#endif
