// The bridge as the store and its tests see it: the client operations, the records and the
// rejection type. Components do not import this; they read the store and call its actions.
export * from "./client";
export * from "./records";
export * from "./rejection";
export type { ChannelMessages, Commands, CommandName, DragPayload, Events } from "./contract";
export type { Unsubscribe } from "./host";
