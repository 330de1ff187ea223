_Log("Twice(21) = " + Twice(21));
_Log("GiveNull() === null: " + (GiveNull() === null));
_Log("GiveTrue() === true: " + (GiveTrue() === true));
_Log("GiveEmptyString() === \"\": " + (GiveEmptyString() === ""));
_Log("example plug-in: " + typeof GetEnv + " " + typeof Sleep);
