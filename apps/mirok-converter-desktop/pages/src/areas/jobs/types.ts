// The job records as the bridge types them.
export type { ConversionStage, JobEventRecord, JobRecord, JobRuntime, JobStatus, StartMode } from "../../bridge";
