#pragma once

/// `wan --far-netns NAME --far-address ADDRESS --wire SOCKET --relay-service PATH [--rtts 30,80]
/// [--loads 10] [--gets 20]`: page loads and fresh GETs across a delaying link, run in the
/// near network namespace. The far side (`wan-far`) is started in the namespace NAME, which
/// ADDRESS reaches through a wire whose management socket SOCKET sets its delay. For each
/// round-trip time: direct, `ssh -L` and the app's relay route side by side.
int runWideArea(int argc, char** argv);

/// `wan-far ADDRESS RELAY_SERVICE`: the far side of the link, in its own network namespace: the
/// preview's web server (on every address), an sshd on ADDRESS and the relay service on
/// ADDRESS with a device joined. Prints "PAGE_PORT SSH_PATH DESTINATION RELAY_URL TOKEN" on
/// one line, then runs until its standard input closes.
int runWideAreaFar(int argc, char** argv);
